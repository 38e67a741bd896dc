# ostrel_embed(target NAMESPACE ns FILES a b ... [BASE dir]
#              [GENERATED x y ... GENERATED_BASE dir])
# Compiles files into the target as byte arrays with a lookup table
# `ns::files()` of {name, bytes}; names are relative to BASE, and those of
# GENERATED (files the build makes, such as the front end's libraries)
# relative to GENERATED_BASE.
function(ostrel_embed target)
  cmake_parse_arguments(E "" "NAMESPACE;BASE;HEADER;GENERATED_BASE" "FILES;GENERATED" ${ARGN})
  if(NOT E_BASE)
    set(E_BASE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  string(REPLACE "::" "_" stem ${E_NAMESPACE})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${stem}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DNS=${E_NAMESPACE} -DBASE=${E_BASE}
            "-DFILES=${E_FILES}" -DGEN_BASE=${E_GENERATED_BASE} "-DGEN_FILES=${E_GENERATED}"
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    DEPENDS ${E_FILES} ${E_GENERATED} ${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake
    VERBATIM
    COMMENT "Embedding files into ${target}")
  target_sources(${target} PRIVATE ${out})
endfunction()
