# ostrel_embed(target NAMESPACE ns FILES a b ... [BASE dir])
# Compiles files into the target as byte arrays with a lookup table
# `ns::files()` of {name, bytes}; names are relative to BASE.
function(ostrel_embed target)
  cmake_parse_arguments(E "" "NAMESPACE;BASE;HEADER" "FILES" ${ARGN})
  if(NOT E_BASE)
    set(E_BASE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  string(REPLACE "::" "_" stem ${E_NAMESPACE})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${stem}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${E_NAMESPACE} -DBASE=${E_BASE}
            "-DFILES=${E_FILES}" -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${E_FILES} ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    VERBATIM
    COMMENT "Embedding files into ${target}")
  target_sources(${target} PRIVATE ${out})
endfunction()
