# The lean build that users get: libcurl compiled from Debian's source for HTTP and HTTPS only
# and linked in, yaml-cpp from Debian's static library, libstdc++ and libgcc linked statically,
# unused code dropped at link time. OpenSSL and glibc stay shared libraries, so that the
# distribution's security updates reach the agent without a rebuild. Every library the agent
# does not use (gnutls, krb5, ldap, ssh2, rtmp, nghttp2, idn2, psl, brotli, zstd) stays out
# of the process: fewer libraries to load makes start-up cheaper and the resident set smaller.
#
# Defines the targets CURL::libcurl and yaml-cpp that the rest of the build links, and
# pelicor_split_debug_info(target).
include(ExternalProject)

set(lean_curl_root ${CMAKE_BINARY_DIR}/curl)
set(lean_curl_prefix ${lean_curl_root}/install)
if(PELICOR_CCACHE)
  set(lean_curl_launcher -DCMAKE_C_COMPILER_LAUNCHER=${PELICOR_CCACHE})
endif()
# A cross build builds libcurl with the same toolchain.
if(CMAKE_TOOLCHAIN_FILE)
  set(lean_curl_toolchain -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
endif()

# Fetched and built once per build directory; the steps run again only when this file's
# options or the fetch script change.
ExternalProject_Add(curl_lean
  PREFIX ${lean_curl_root}
  SOURCE_DIR ${lean_curl_root}/source
  BINARY_DIR ${lean_curl_root}/build
  INSTALL_DIR ${lean_curl_prefix}
  DOWNLOAD_COMMAND ${PROJECT_SOURCE_DIR}/scripts/fetch-curl-source ${lean_curl_root}/apt <SOURCE_DIR>
  UPDATE_COMMAND ""
  CMAKE_ARGS
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    -DCMAKE_INSTALL_LIBDIR=lib
    -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_FLAGS_RELEASE=-O2 -g -DNDEBUG -fstack-protector-strong -D_FORTIFY_SOURCE=2"
    "-DCMAKE_C_FLAGS=-ffunction-sections -fdata-sections"
    ${lean_curl_launcher}
    ${lean_curl_toolchain}
    -DBUILD_SHARED_LIBS=OFF
    -DBUILD_CURL_EXE=OFF
    -DBUILD_TESTING=OFF
    -DENABLE_MANUAL=OFF
    -DPICKY_COMPILER=OFF
    -DCURL_USE_OPENSSL=ON
    -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
    -DCURL_CA_PATH=/etc/ssl/certs
    -DHTTP_ONLY=ON
    -DCURL_DISABLE_COOKIES=ON
    -DCURL_DISABLE_ALTSVC=ON
    -DCURL_DISABLE_HSTS=ON
    -DCURL_DISABLE_NETRC=ON
    -DCURL_DISABLE_NTLM=ON
    -DCURL_DISABLE_DOH=ON
    -DCURL_DISABLE_MIME=ON
    -DENABLE_WEBSOCKETS=OFF
    -DCURL_DISABLE_PROXY=OFF
    -DENABLE_ARES=OFF
    -DENABLE_THREADED_RESOLVER=ON
    -DUSE_NGHTTP2=OFF
    -DUSE_LIBIDN2=OFF
    -DCURL_USE_LIBPSL=OFF
    -DCURL_USE_LIBSSH2=OFF
    -DCURL_USE_LIBSSH=OFF
    -DCURL_USE_GSSAPI=OFF
    -DCURL_ZLIB=OFF
    -DCURL_BROTLI=OFF
    -DCURL_ZSTD=OFF
  BUILD_BYPRODUCTS ${lean_curl_prefix}/lib/libcurl.a
  LOG_DOWNLOAD ON
  LOG_CONFIGURE ON
  LOG_BUILD ON
  LOG_INSTALL ON
  LOG_OUTPUT_ON_FAILURE ON
)
ExternalProject_Add_StepDependencies(curl_lean download ${PROJECT_SOURCE_DIR}/scripts/fetch-curl-source)

find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
add_library(curl_static INTERFACE)
target_include_directories(curl_static INTERFACE ${lean_curl_prefix}/include)
target_compile_definitions(curl_static INTERFACE CURL_STATICLIB)
target_link_libraries(curl_static INTERFACE ${lean_curl_prefix}/lib/libcurl.a OpenSSL::SSL OpenSSL::Crypto
  Threads::Threads)
add_dependencies(curl_static curl_lean)
add_library(CURL::libcurl ALIAS curl_static)

find_library(lean_yaml_cpp_archive NAMES libyaml-cpp.a REQUIRED)
find_path(lean_yaml_cpp_include yaml-cpp/yaml.h REQUIRED)
add_library(yaml-cpp STATIC IMPORTED)
set_target_properties(yaml-cpp PROPERTIES
  IMPORTED_LOCATION ${lean_yaml_cpp_archive}
  INTERFACE_INCLUDE_DIRECTORIES ${lean_yaml_cpp_include})

add_compile_options(-ffunction-sections -fdata-sections)
# Symbols bound at start (-z now) make the whole relocation table read-only, as Debian's
# hardened builds do; the program loads only glibc and OpenSSL, so this costs little.
add_link_options(-static-libstdc++ -static-libgcc -Wl,--gc-sections -Wl,--as-needed -Wl,-z,now)

# The binary users install and releases carry is stripped; its debug information stays beside
# it as <binary>.debug, found by debuggers through the debug link, so crash reports stay readable.
# The compilers' version notes (.comment) go too, as Debian's packages strip them.
function(pelicor_split_debug_info target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --remove-section=.comment
      --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
      $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
