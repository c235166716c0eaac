# npm ci for the console (cmake -DWEB_DIR=… -DNPM=… -DSTAMP=… -P npm-ci.cmake).
# Every package must come from the npm registry: a git or tarball URL in the
# lock file stops the build. node_modules is shared by every build tree, so
# it is installed again only when the lock file changed.
file(READ "${WEB_DIR}/package-lock.json" _lock)
string(REGEX MATCHALL "\"resolved\": \"[^\"]*\"" _resolved "${_lock}")
foreach(_r ${_resolved})
  if(NOT _r MATCHES "^\"resolved\": \"https://registry\\.npmjs\\.org/")
    message(FATAL_ERROR "package-lock.json: not a package of the npm registry: ${_r}")
  endif()
endforeach()

file(SHA256 "${WEB_DIR}/package-lock.json" _sum)
set(_mark "${WEB_DIR}/node_modules/.talven-lock-sha256")
set(_have "")
if(EXISTS "${_mark}")
  file(READ "${_mark}" _have)
endif()
if(NOT _have STREQUAL _sum)
  execute_process(
    COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
    WORKING_DIRECTORY "${WEB_DIR}"
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed (${_rc})")
  endif()
  file(WRITE "${_mark}" "${_sum}")
endif()
file(TOUCH "${STAMP}")
