# Cross build for 64-bit ARM Linux with Debian's aarch64 cross compiler (scripts/install-deps
# --arm64). Libraries come from Debian's arm64 packages installed beside the amd64 ones under
# /usr/lib/aarch64-linux-gnu; yaml-cpp's, which cannot be installed so, from the sysroot that
# scripts/arm64-sysroot unpacks (passed as CMAKE_PREFIX_PATH by `make build-arm64`).
# Cross-built programs and tests run under qemu's user-mode emulator; the arm64 dynamic loader
# and libraries of the installed packages are where it looks by default.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

find_program(PELICOR_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELICOR_QEMU_AARCH64})

# Host tools (git, pkg-config, ccache) run from the host; headers and libraries are searched in
# the arm64 directories only, so no amd64 library is ever linked in.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
