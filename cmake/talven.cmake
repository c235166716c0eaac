# Helpers that turn one folder into one package: a static library
# talven_<name> from every *.cpp that is not a test, and a test program
# talven_<name>_test from every *_test.cpp beside it.

# -Wstringop-overflow is GCC's own (clang warns that it does not know it).
set(TALVEN_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
    -Werror=return-type $<$<CXX_COMPILER_ID:GNU>:-Wno-stringop-overflow>)
if(TALVEN_WERROR)
  list(APPEND TALVEN_WARNINGS -Werror)
endif()
# Every target compiles with -pthread (some pkg-config flags add it), so the
# precompiled header stays usable everywhere.
add_compile_options(-pthread)
add_link_options(-pthread)

# One precompiled header for the heavy third-party headers, shared by every
# target that compiles with the common flags.
add_library(talven_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_link_libraries(talven_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
target_compile_options(talven_pch PRIVATE ${TALVEN_WARNINGS})
target_precompile_headers(talven_pch PRIVATE
  <nlohmann/json.hpp> <fmt/format.h> <string> <vector> <memory> <functional>
  <chrono> <mutex> <map> <optional> <expected>)

function(talven_common target)
  target_compile_options(${target} PRIVATE ${TALVEN_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(${target} REUSE_FROM talven_pch)
endfunction()

# talven_package(<name> [SHARDS n] [DEPS libs...] [TEST_DEPS libs...] [EXCLUDE files...]
#                [DIRS sub-folders...]    sources of the sub-folders join the package
#                [PUBLIC headers...]      the headers other packages may include, from the
#                                         folder (scripts/check-deps.py holds them to it)
#                [TEST_PUBLIC headers...]) those only other packages' tests and bench/ may
#                                         include: test helpers, and headers no production
#                                         code outside the package opens
# SHARDS splits a slow test program into n ctest entries (gtest sharding), so
# `ctest -j` runs its parts side by side. Each entry's COST is the package's
# figure in TALVEN_TEST_COSTS, when it has one.
function(talven_package name)
  cmake_parse_arguments(P "" "SHARDS" "DEPS;TEST_DEPS;EXCLUDE;DIRS;PUBLIC;TEST_PUBLIC" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(test_globs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(d ${P_DIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND test_globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*_test.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  file(GLOB tests CONFIGURE_DEPENDS ${test_globs})
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  foreach(ex ${P_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(lib talven_${name})
  add_library(${lib} STATIC ${srcs})
  talven_common(${lib})
  target_link_libraries(${lib} PUBLIC ${P_DEPS} nlohmann_json::nlohmann_json fmt::fmt)
  set_property(TARGET ${lib} PROPERTY TALVEN_PUBLIC ${P_PUBLIC})
  set_property(TARGET ${lib} PROPERTY TALVEN_TEST_PUBLIC ${P_TEST_PUBLIC})
  if(TALVEN_BUILD_TESTS AND tests)
    add_executable(${lib}_test ${tests})
    talven_common(${lib}_test)
    target_link_libraries(${lib}_test PRIVATE ${lib} ${P_TEST_DEPS} talven_testutil talven_testmain
                          GTest::gtest GTest::gmock)
    # GTEST_BRIEF: a failing entry prints its failures alone, so they are
    # what a long test log shows rather than a thousand passing lines.
    set(entries "")
    if(P_SHARDS)
      math(EXPR last "${P_SHARDS} - 1")
      foreach(i RANGE ${last})
        add_test(NAME ${name}_${i} COMMAND ${lib}_test)
        set_tests_properties(${name}_${i} PROPERTIES TIMEOUT 600
          ENVIRONMENT "GTEST_BRIEF=1;GTEST_TOTAL_SHARDS=${P_SHARDS};GTEST_SHARD_INDEX=${i}")
        list(APPEND entries ${name}_${i})
      endforeach()
    else()
      add_test(NAME ${name} COMMAND ${lib}_test)
      set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "GTEST_BRIEF=1")
      set(entries ${name})
    endif()
    list(FIND TALVEN_TEST_COSTS ${name} at)
    if(at GREATER_EQUAL 0)
      math(EXPR at "${at} + 1")
      list(GET TALVEN_TEST_COSTS ${at} cost)
      set_tests_properties(${entries} PROPERTIES COST ${cost})
    endif()
  endif()
endfunction()

# talven_bench(<name> SOURCES files... DEPS libs...)
function(talven_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  talven_common(${name})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
