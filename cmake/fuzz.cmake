# The fuzz build (-DPELICOR_FUZZ=ON, made by `make fuzz` in build-fuzz/): every library and
# the targets under fuzz/ carry libFuzzer's coverage instrumentation, AddressSanitizer and
# UndefinedBehaviorSanitizer; only the fuzz targets link libFuzzer's main. The libraries
# are the system's shared ones, as in the sanitizer build.
#
# libFuzzer comes with clang, and Debian 12 has two: clang 14, which lacks the C++20
# concepts that libstdc++ 12's std::expected needs, and clang-16 (with libclang-rt-16-dev
# for the fuzzer and sanitizer runtimes; `scripts/install-deps --fuzz`). libstdc++ 12
# declares std::expected only when __cpp_concepts is at least 202002L, the level with
# conditionally trivial special members (P0848). clang 16 implements that paper but
# still reports 201907L, so the build states the level the compiler has. That is the
# smallest change that works: g++ has no libFuzzer, and with clang's own libc++ the
# program would not link with the system's yaml-cpp, which is built for libstdc++.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "PELICOR_FUZZ needs clang 16 or later (-DCMAKE_CXX_COMPILER=clang++-16), "
    "not ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -std=gnu++2b)
check_cxx_source_compiles("
  #if __cpp_concepts < 202002L
  #error concepts level below C++20
  #endif
  int main() {}" PELICOR_CONCEPTS_REPORTED)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT PELICOR_CONCEPTS_REPORTED)
  add_compile_options(-U__cpp_concepts -D__cpp_concepts=202002L)
endif()

# -O1 as libFuzzer advises; `make fuzz` configures a Debug build, so assertions stay on.
# Crash reports need line tables only.
add_compile_options(-O1 -gline-tables-only -fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
