# Libraries that Debian ships as static archives are linked statically: a
# command of the command line should cost little more than a bare process.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

function(ostrel_static_lib target name header)
  find_library(${target}_LIB NAMES lib${name}.a ${name} REQUIRED)
  find_path(${target}_INCLUDE ${header} REQUIRED)
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${${target}_LIB}
    INTERFACE_INCLUDE_DIRECTORIES ${${target}_INCLUDE})
endfunction()

ostrel_static_lib(dep_sodium sodium sodium.h)
target_link_libraries(dep_sodium INTERFACE Threads::Threads)
ostrel_static_lib(dep_crypto crypto openssl/evp.h)
target_link_libraries(dep_crypto INTERFACE Threads::Threads ${CMAKE_DL_LIBS})
ostrel_static_lib(dep_ssl ssl openssl/ssl.h)
target_link_libraries(dep_ssl INTERFACE dep_crypto)
ostrel_static_lib(dep_nghttp2 nghttp2 nghttp2/nghttp2.h)
ostrel_static_lib(dep_argon2 argon2 argon2.h)
target_link_libraries(dep_argon2 INTERFACE Threads::Threads)

set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
# libzip's CMake package names tools Debian leaves out; pkg-config is enough.
pkg_check_modules(dep_zip REQUIRED IMPORTED_TARGET GLOBAL libzip)

find_package(GTest REQUIRED)
if(OSTREL_BENCH)
  find_package(benchmark REQUIRED)
endif()
