# Third-party dependencies, all from Debian packages (scripts/setup.sh).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS headers)
find_package(CURL REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(expat CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(wabt CONFIG REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# talven_soname(<var> <library file>): the name the dynamic loader knows the
# library by, for code that opens it at run time (pkg/base/dynlib.h) instead
# of linking it: the library of the build machine, whatever its version.
function(talven_soname var lib)
  execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${lib} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc
                  ERROR_QUIET)
  string(REGEX MATCH "SONAME +([^ \n]+)" _match "${_out}")
  if(NOT _rc EQUAL 0 OR NOT CMAKE_MATCH_1)
    message(FATAL_ERROR "no soname found in ${lib}")
  endif()
  set(${var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# talven_soname_define(<source> <define> <library list>): compiles <source> of
# the current folder with <define> set to the soname of the list's first file.
function(talven_soname_define source define libs)
  list(GET libs 0 _lib)
  talven_soname(_soname ${_lib})
  set_source_files_properties(${source} PROPERTIES COMPILE_DEFINITIONS ${define}="${_soname}")
endfunction()
