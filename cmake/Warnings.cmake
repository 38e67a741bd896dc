# Warnings for our own code; third-party headers come in as system headers.
# They stop the build only where asked (scripts/build and CI ask): another
# compiler or build type may warn where ours does not, and that must not keep
# anyone from building a release.
option(OSTREL_WERROR "Treat warnings as errors" OFF)
add_library(ostrel_warnings INTERFACE)
target_compile_options(ostrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic $<$<BOOL:${OSTREL_WERROR}>:-Werror>
  -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough -Wformat=2
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
