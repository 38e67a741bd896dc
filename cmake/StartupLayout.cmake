# Short commands of ostrelctl cost mostly page faults: every page of the
# program a command touches is mapped on first use. Each function and object
# gets a section of its own, and ostrelctl is linked with lld, which places
# the functions named in an order file side by side (see scripts/startup-order)
# and drops unused sections; each link checks that the file is not stale.
# Without lld the program is linked as usual.
add_compile_options(-ffunction-sections -fdata-sections)

include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" OSTREL_HAVE_LLD)

function(ostrel_startup_layout target order_file)
  if(NOT OSTREL_HAVE_LLD)
    message(STATUS "lld not found: ${target} is linked without its start-up layout")
    return()
  endif()
  target_link_options(${target} PRIVATE -fuse-ld=lld -Wl,--gc-sections)
  # The file names the functions of the optimised program; a sanitized or
  # unoptimised build has other functions (no .constprop or .isra clones,
  # instrumentation of its own) and no start-up time to save.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR NOT OSTREL_SANITIZE MATCHES "^(none|OFF)$")
    return()
  endif()
  target_link_options(${target} PRIVATE
    -Wl,--symbol-ordering-file=${order_file} -Wl,--no-warn-symbol-ordering)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${order_file})
  # The layout only helps while the file names what start-up runs: a link
  # fails once the file has gone stale.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/lib/check-startup-order $<TARGET_FILE:${target}> ${order_file}
    VERBATIM)
endfunction()
