# The two commands of the README are `scripts/make test` and `scripts/make demo`: they install
# what is missing, make included, then run these targets. The build in build/ is the lean
# one users get (cmake/lean.cmake); the sanitizer build links the system's shared libraries.
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# Tests that start threads of the project's own code (labelled "thread"), and
# what they run: only these are built under ThreadSanitizer.
THREAD_TARGETS = base_threads_test run_test e2e_run_test pelicor-agent pelicor-lab
JOBS ?= $(shell nproc)
# `make deb` packages the build in $(BUILD) for this Debian architecture.
ARCH ?= $(shell dpkg --print-architecture)
# The fuzz build: clang 16 with libFuzzer (cmake/fuzz.cmake); each target runs this long.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-16
# The cross build for 64-bit ARM (cmake/aarch64-linux-gnu.cmake): the same lean build, its
# tests run under qemu's user-mode emulator. ARM64_E2E is what CI runs of it.
ARM64_BUILD ?= build-arm64
ARM64_E2E_TARGETS = pelicor-agent pelicor-agent-test pelicor-lab e2e_test e2e_run_test
ARM64_E2E_TESTS = ^(Dispatch|Commands|Once|OnceTest|RunCommandTest|UpdateCommandTest)\.

.PHONY: deps configure build test test-system test-sanitize test-thread demo bench fuzz fuzz-build \
	fuzz-ci deb deb-arm64 test-deb format check-layout clean configure-arm64 build-arm64 test-arm64 test-arm64-e2e

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The service under a real systemd: a Debian 12 root built once into $(BUILD)/system/ and
# booted with systemd-nspawn (root only; tests/system/service-life says what it checks).
test-system: configure
	@scripts/install-deps --system
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BUILD) -j $(JOBS) \
		--target pelicor-agent pelicor-agent-test pelicor-lab
	@CONTAINER_ROOT=$(abspath $(BUILD))/system/root tests/system/service-life $(BUILD)/bin

test-sanitize: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPELICOR_SANITIZE=ON \
		-DPELICOR_LEAN=OFF >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(ASAN_BUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --test-dir $(ASAN_BUILD) -LE slow --output-on-failure -j $(JOBS)

test-thread: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPELICOR_SANITIZE_THREAD=ON >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(THREAD_TARGETS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --test-dir $(TSAN_BUILD) -L thread -LE slow --output-on-failure -j $(JOBS)

demo: configure
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BUILD) -j $(JOBS) --target pelicor-agent pelicor-lab
	@scripts/demo $(BUILD)/bin

configure-arm64:
	@scripts/install-deps --arm64
	@scripts/arm64-sysroot $(ARM64_BUILD)/sysroot
	@cmake -S . -B $(ARM64_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/aarch64-linux-gnu.cmake \
		-DCMAKE_PREFIX_PATH=$(CURDIR)/$(ARM64_BUILD)/sysroot/usr >/dev/null

build-arm64: configure-arm64
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(ARM64_BUILD) -j $(JOBS)

test-arm64: build-arm64
	@ctest --test-dir $(ARM64_BUILD) --output-on-failure -j $(JOBS)

# CI: the program's own commands end to end, the lab serving on loopback; the slow test, which
# waits minutes for the service's first release check, is left to make test-arm64.
test-arm64-e2e: configure-arm64
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(ARM64_BUILD) -j $(JOBS) --target $(ARM64_E2E_TARGETS)
	@ctest --test-dir $(ARM64_BUILD) -R '$(ARM64_E2E_TESTS)' -LE slow --output-on-failure -j $(JOBS)

bench: build
	@bench/run $(BUILD)/bin

fuzz-build:
	@scripts/install-deps --fuzz
	@cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DPELICOR_FUZZ=ON \
		-DCMAKE_CXX_COMPILER=$(FUZZ_CXX) >/dev/null
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

fuzz: fuzz-build
	@JOBS=$(JOBS) scripts/fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# CI: each target about 20 s from its seeds.
fuzz-ci:
	@$(MAKE) --no-print-directory fuzz FUZZ_SECONDS=20

# $(BUILD)/pelicor-agent_<version>-<revision>_$(ARCH).deb and its -dbgsym package, checked
# by lintian (scripts/build-deb).
deb: configure
	@scripts/install-deps --deb
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BUILD) -j $(JOBS) --target pelicor-agent
	@scripts/build-deb $(BUILD) $(ARCH)

# The same package for 64-bit ARM, from the cross build.
deb-arm64: configure-arm64
	@scripts/install-deps --deb
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(ARM64_BUILD) -j $(JOBS) --target pelicor-agent
	@scripts/build-deb $(ARM64_BUILD) arm64

# The package in a booted Debian 12: installed with apt, the service set up from
# /usr/bin, the package removed (tests/system/package; as root).
test-deb: deb
	@scripts/install-deps --system
	@env -u MAKEFLAGS -u MAKELEVEL cmake --build $(BUILD) -j $(JOBS) --target pelicor-lab
	@CONTAINER_ROOT=$(abspath $(BUILD))/system/root tests/system/package $(BUILD)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

# File-system calls only through src/base/files.h, and includes only from lower folders
# (scripts/check-layout says which); `scripts/check-layout --graph` prints the folder graph.
check-layout:
	@scripts/check-layout

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(ARM64_BUILD)
