# Warnings for our own code; third-party headers come in as system headers.
# They stop the build only where asked (scripts/build and CI ask): another
# compiler or build type may warn where ours does not, and that must not keep
# anyone from building a release.
#
# g++'s -Wmaybe-uninitialized is off: it reports a std::optional of a type
# with a destructor (base::Error) as used uninitialized where the optional is
# empty (GCC bug 80635). clang's flow-based -Wuninitialized and
# -Wsometimes-uninitialized (part of -Wall) check the same code in the fuzz
# build, which also treats warnings as errors.
option(OSTREL_WERROR "Treat warnings as errors" OFF)
add_library(ostrel_warnings INTERFACE)
target_compile_options(ostrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic $<$<BOOL:${OSTREL_WERROR}>:-Werror>
  -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
# g++ 12 at -O3 (Release) sees an overlapping copy in `"text" + std::move(s)`
# that cannot happen (GCC bugs 105329, 105651; fixed in 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(ostrel_warnings INTERFACE $<$<CONFIG:Release>:-Wno-restrict>)
endif()
