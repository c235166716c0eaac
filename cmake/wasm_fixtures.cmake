# Test modules written as WebAssembly text, built with wat2wasm. A
# "<name>.metadata.json" beside "<name>.wat" becomes the module's custom
# section "metadata" (wat2wasm drops custom-section annotations). Modules keep
# their names (a "name" section), which the engine must renumber too.
#
# talven_wasm_fixtures(<target> <wat dir>): builds every module of the folder
# into ${CMAKE_BINARY_DIR}/wasm_fixtures before <target> and gives <target>
# the folder as TALVEN_WASM_FIXTURES.
find_program(TALVEN_WAT2WASM wat2wasm REQUIRED)
find_program(TALVEN_XXD xxd REQUIRED)
set(TALVEN_WASM_FIXTURE_DIR ${CMAKE_BINARY_DIR}/wasm_fixtures)
set(_talven_append_section ${CMAKE_CURRENT_LIST_DIR}/wasm_custom_section.cmake)

function(talven_wasm_fixtures target dir)
  if(NOT TARGET talven_wasm_fixture_files)
    file(GLOB wats CONFIGURE_DEPENDS ${dir}/*.wat)
    set(outs)
    foreach(wat ${wats})
      get_filename_component(name ${wat} NAME_WE)
      set(out ${TALVEN_WASM_FIXTURE_DIR}/${name}.wasm)
      set(meta ${dir}/${name}.metadata.json)
      set(cmds COMMAND ${CMAKE_COMMAND} -E make_directory ${TALVEN_WASM_FIXTURE_DIR}
               COMMAND ${TALVEN_WAT2WASM} --debug-names ${wat} -o ${out})
      set(deps ${wat})
      if(EXISTS ${meta})
        list(APPEND cmds COMMAND ${CMAKE_COMMAND} -DWASM=${out} -DCONTENT=${meta}
             -DSECTION=metadata -DXXD=${TALVEN_XXD} -P ${_talven_append_section})
        list(APPEND deps ${meta} ${_talven_append_section})
      endif()
      add_custom_command(OUTPUT ${out} ${cmds} DEPENDS ${deps} VERBATIM)
      list(APPEND outs ${out})
    endforeach()
    add_custom_target(talven_wasm_fixture_files DEPENDS ${outs})
  endif()
  add_dependencies(${target} talven_wasm_fixture_files)
  target_compile_definitions(${target} PRIVATE TALVEN_WASM_FIXTURES="${TALVEN_WASM_FIXTURE_DIR}")
endfunction()
