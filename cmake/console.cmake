# The web console: built from web/ with Node into the build tree and
# embedded into the gateway. TALVEN_CONSOLE_PLACEHOLDER embeds the plain page
# of web/placeholder instead, for C++ work on a machine without Node.
option(TALVEN_CONSOLE_PLACEHOLDER "Embed the placeholder page instead of building the web console" OFF)

include(${CMAKE_SOURCE_DIR}/pkg/httpserver/embed.cmake)

set(TALVEN_WEB_DIR ${CMAKE_SOURCE_DIR}/web)

function(talven_console target symbol)
  if(TALVEN_CONSOLE_PLACEHOLDER)
    talven_embed_dir(${target} ${TALVEN_WEB_DIR}/placeholder ${symbol})
    return()
  endif()

  # Node >= 20.19 on the PATH when the machine has one, else the runtime that
  # scripts/setup.sh put into .tools/node.
  set(TALVEN_NODE "")
  find_program(_system_node node NO_CACHE)
  find_program(_system_npm npm NO_CACHE)
  foreach(_node ${_system_node} ${CMAKE_SOURCE_DIR}/.tools/node/bin/node)
    if(NOT EXISTS ${_node})
      continue()
    endif()
    execute_process(COMMAND ${_node} --version OUTPUT_VARIABLE _node_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
    string(REGEX REPLACE "^v" "" _node_version "${_node_version}")
    if(_rc EQUAL 0 AND _node_version VERSION_GREATER_EQUAL 20.19)
      if(_node STREQUAL _system_node AND _system_npm)
        set(TALVEN_NODE ${_node})
        set(TALVEN_NPM ${_system_npm})
        break()
      elseif(NOT _node STREQUAL _system_node)
        set(TALVEN_NODE ${_node})
        set(TALVEN_NPM ${CMAKE_SOURCE_DIR}/.tools/node/bin/npm)
        break()
      endif()
    endif()
  endforeach()
  if(NOT TALVEN_NODE)
    message(FATAL_ERROR "The web console needs Node >= 20.19 with npm, which scripts/setup.sh "
                        "installs (make build runs it); configure with "
                        "-DTALVEN_CONSOLE_PLACEHOLDER=ON to build without it.")
  endif()

  set(_out ${CMAKE_BINARY_DIR}/web)
  set(_ci_stamp ${_out}/npm-ci.stamp)
  set(_vite_stamp ${_out}/vite.stamp)
  set(_dist ${_out}/dist)

  # npm ci from the committed lock file, refusing anything that is not a
  # package of the npm registry; skipped when node_modules already matches.
  add_custom_command(
    OUTPUT ${_ci_stamp}
    COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${TALVEN_WEB_DIR} -DNPM=${TALVEN_NPM} -DSTAMP=${_ci_stamp}
            -P ${TALVEN_WEB_DIR}/scripts/npm-ci.cmake
    DEPENDS ${TALVEN_WEB_DIR}/package-lock.json ${TALVEN_WEB_DIR}/package.json
            ${TALVEN_WEB_DIR}/scripts/npm-ci.cmake
    COMMENT "npm ci (web console)"
    VERBATIM)

  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${TALVEN_WEB_DIR}/src/* ${TALVEN_WEB_DIR}/public/*)
  add_custom_command(
    OUTPUT ${_vite_stamp}
    COMMAND ${TALVEN_NODE} node_modules/vite/bin/vite.js build --logLevel warn --outDir ${_dist}
            --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${_vite_stamp}
    WORKING_DIRECTORY ${TALVEN_WEB_DIR}
    DEPENDS ${_ci_stamp} ${_sources} ${TALVEN_WEB_DIR}/index.html ${TALVEN_WEB_DIR}/vite.config.ts
    COMMENT "Vite build (web console)"
    VERBATIM)
  talven_embed_built_dir(${target} ${_dist} ${symbol} ${_vite_stamp})

  # Pure modules compiled by tsc for node's own test runner.
  set(_unit ${_out}/unit)
  set(_unit_stamp ${_out}/unit.stamp)
  file(WRITE ${_unit}/package.json "{\"type\": \"module\"}\n")
  file(GLOB_RECURSE _unit_sources CONFIGURE_DEPENDS ${TALVEN_WEB_DIR}/test/unit/*.ts)
  add_custom_command(
    OUTPUT ${_unit_stamp}
    COMMAND ${TALVEN_NODE} node_modules/typescript/bin/tsc -p tsconfig.unit.json --outDir ${_unit}
    COMMAND ${CMAKE_COMMAND} -E touch ${_unit_stamp}
    WORKING_DIRECTORY ${TALVEN_WEB_DIR}
    DEPENDS ${_ci_stamp} ${_sources} ${_unit_sources} ${TALVEN_WEB_DIR}/tsconfig.unit.json
    COMMENT "tsc (web console unit tests)"
    VERBATIM)
  add_custom_target(talven_console_unit ALL DEPENDS ${_unit_stamp})

  if(TALVEN_BUILD_TESTS)
    # The compiled files by name: Node 22 and later read --test arguments as
    # globs, not folders.
    set(_unit_tests "")
    foreach(_src ${_unit_sources})
      if(_src MATCHES "\\.test\\.ts$")
        file(RELATIVE_PATH _rel ${TALVEN_WEB_DIR} ${_src})
        string(REGEX REPLACE "\\.ts$" ".js" _rel ${_rel})
        list(APPEND _unit_tests ${_unit}/${_rel})
      endif()
    endforeach()
    add_test(NAME console_unit COMMAND ${TALVEN_NODE} --test ${_unit_tests})
    # The npm ci step against registries on 127.0.0.1 that stall or trickle.
    add_test(NAME console_npm_ci
             COMMAND ${TALVEN_NODE} --test ${TALVEN_WEB_DIR}/scripts/npm-ci.test.mjs)
    set_tests_properties(console_npm_ci PROPERTIES
      ENVIRONMENT "TALVEN_CMAKE=${CMAKE_COMMAND};TALVEN_NPM=${TALVEN_NPM}" TIMEOUT 600)
    find_program(TALVEN_CHROMIUM NAMES chromium chromium-browser PATHS /usr/bin)
    # One ctest entry per browser test file, so ctest -j runs the pages' suites
    # side by side; each file starts its own daemon and browser. A minute or
    # two each: their cost has them start among the first.
    file(GLOB _browser_tests CONFIGURE_DEPENDS ${TALVEN_WEB_DIR}/test/browser/*.test.mjs)
    foreach(_file ${_browser_tests})
      get_filename_component(_name ${_file} NAME_WE)
      add_test(NAME console_browser_${_name}
               COMMAND ${TALVEN_NODE} --test --test-concurrency=1 ${_file}
               WORKING_DIRECTORY ${TALVEN_WEB_DIR})
      set_tests_properties(console_browser_${_name} PROPERTIES
        ENVIRONMENT "TALVEN_EXE=$<TARGET_FILE:talven>;TALVEN_CHROMIUM=${TALVEN_CHROMIUM};TALVEN_ARTIFACTS=${_out}/artifacts/${_name};TALVEN_MCP_FAKE=$<TARGET_FILE:talven_mcp_fake>"
        TIMEOUT 900 COST 120)
    endforeach()
  endif()
endfunction()
