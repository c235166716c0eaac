# Writes a C++ source holding every file under ROOT as a byte array, and the
# table that talven::gateway::embedded::Files() returns.
#   cmake -DROOT=<folder> -DOUT=<file.cpp> -P embed_static.cmake
# Hidden files and node_modules are left out.
file(GLOB_RECURSE files RELATIVE "${ROOT}" "${ROOT}/*")
list(SORT files)
set(arrays "")
set(table "")
set(n 0)
foreach(rel ${files})
  if(rel MATCHES "(^|/)\\." OR rel MATCHES "(^|/)node_modules/")
    continue()
  endif()
  file(READ "${ROOT}/${rel}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char f${n}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${rel}\", std::string_view(f${n}, ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
set(content "// Generated from ${ROOT} by embed_static.cmake; do not edit.
#include \"internal/gateway/static_files.h\"

namespace talven::gateway::embedded {
namespace {
${arrays}
const File kFiles[] = {
${table}    {\"\", std::string_view()},
};
}  // namespace

std::span<const File> Files() { return std::span<const File>(kFiles, ${n}); }

}  // namespace talven::gateway::embedded
")
# Rewrite only on change, so an unchanged console does not rebuild the library.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
