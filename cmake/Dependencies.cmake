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
# libargon2 and libsodium's own Argon2 both export internal names (finalize,
# fill_memory_blocks, ...); sodium_init pulls libsodium's in, so a program
# with both fails to link. Keep only libargon2's API global in a private copy.
ostrel_static_lib(dep_argon2_upstream argon2 argon2.h)
set(argon2_private ${CMAKE_BINARY_DIR}/deps/libargon2_private.a)
if(NOT EXISTS ${argon2_private} OR ${dep_argon2_upstream_LIB} IS_NEWER_THAN ${argon2_private})
  set(work ${CMAKE_BINARY_DIR}/deps/argon2)
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${work})
  execute_process(COMMAND ${CMAKE_AR} x ${dep_argon2_upstream_LIB} WORKING_DIRECTORY ${work}
    COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB argon2_objects ${work}/*.o)
  execute_process(COMMAND ${CMAKE_LINKER} -r -o ${work}/merged.o ${argon2_objects}
    COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_OBJCOPY} --wildcard --keep-global-symbol=argon2*
    ${work}/merged.o ${work}/argon2_private.o COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_AR} rcs ${argon2_private} ${work}/argon2_private.o
    COMMAND_ERROR_IS_FATAL ANY)
endif()
add_library(dep_argon2 STATIC IMPORTED GLOBAL)
set_target_properties(dep_argon2 PROPERTIES IMPORTED_LOCATION ${argon2_private}
  INTERFACE_INCLUDE_DIRECTORIES ${dep_argon2_upstream_INCLUDE})
target_link_libraries(dep_argon2 INTERFACE Threads::Threads)

set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
# libzip's CMake package names tools Debian leaves out; pkg-config is enough.
pkg_check_modules(dep_zip REQUIRED IMPORTED_TARGET GLOBAL libzip)

find_package(GTest REQUIRED)
if(OSTREL_BENCH)
  find_package(benchmark REQUIRED)
endif()
