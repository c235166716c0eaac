# npm ci from a committed lock file:
#   cmake -DWEB_DIR=<folder> -DNPM=<npm> [-DSTAMP=<file>] [-DSTEP=<name> -DAGAIN=<command>]
#         -P npm-ci.cmake
# The web console's build runs it on web/, scripts/setup.sh on the Node runtime
# it installs. Every package must come from the npm registry: a git or tarball
# URL in the lock file stops it. node_modules is installed again only when the
# lock file changed (it is shared by every build tree).
#
# A download that stalls must not hold the set-up for ever, nor may one that
# is slow but moving be cut: npm drops a connection on which no byte moved
# for fetch-timeout and tries a failed request again fetch-retries times. A
# tarball cut that way mid-way fails the whole npm ci, which is then run
# again (what was fetched whole stays in npm's cache). A failure names the
# step and what to run again. npm_config_* variables of the caller win.
if(NOT STEP)
  set(STEP "npm ci (web console)")
endif()
if(NOT AGAIN)
  set(AGAIN "the same make command (make test or make run); alone: cd web && npm ci")
endif()
set(_tries 3)
foreach(_setting fetch_timeout=60000 fetch_retries=2)
  string(REPLACE "=" ";" _pair "${_setting}")
  list(GET _pair 0 _name)
  list(GET _pair 1 _value)
  string(TOUPPER "npm_config_${_name}" _upper)
  if(NOT DEFINED ENV{npm_config_${_name}} AND NOT DEFINED ENV{${_upper}})
    set(ENV{npm_config_${_name}} ${_value})
  endif()
endforeach()

file(READ "${WEB_DIR}/package-lock.json" _lock)
# Whatever the blanks around its colon, and whatever its value.
string(REGEX MATCHALL "\"resolved\"[ \t\r\n]*:[ \t\r\n]*[^,}\r\n]*" _resolved "${_lock}")
foreach(_r ${_resolved})
  if(NOT _r MATCHES "^\"resolved\"[ \t\r\n]*:[ \t\r\n]*\"https://registry\\.npmjs\\.org/")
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
  foreach(_try RANGE 1 ${_tries})
    execute_process(
      COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
      WORKING_DIRECTORY "${WEB_DIR}"
      RESULT_VARIABLE _rc)
    if(_rc EQUAL 0)
      break()
    endif()
    message(NOTICE "${STEP}: try ${_try} of ${_tries} failed (${_rc})")
  endforeach()
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR
      "${STEP} failed ${_tries} times; npm's messages are above (a download that "
      "moved no byte for $ENV{npm_config_fetch_timeout} ms is cut). When the network "
      "works again, run ${AGAIN}")
  endif()
  file(WRITE "${_mark}" "${_sum}")
endif()
if(STAMP)
  file(TOUCH "${STAMP}")
endif()
