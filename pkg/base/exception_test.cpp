/*
 * Throws exceptions of many shapes and checks the text made of each, from plain standard ones to
 * nested chains and values of other types. A table row raises its exception through a function,
 * Caught turns it into an exception_ptr, and ExceptionText describes that. The last test asks from
 * inside a catch block instead. The type names expected for nested exceptions are those of
 * libstdc++.
 */
#include "pkg/base/exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

#include "pkg/base/json.h"

namespace talven {
namespace {

// Its empty text forces the fallback to the type's name.
struct Silent : std::exception {
  const char* what() const noexcept override { return ""; }
};
struct Odd {};

// An exception nesting n others, each a std::runtime_error named by its depth.
void ThrowChain(int n) {
  if (n == 0) throw std::runtime_error("e0");
  try {
    ThrowChain(n - 1);
  } catch (...) {
    // throw_with_nested captures the exception being handled, so it has to be called inside the
    // catch block. ThrowChain(2) ends as e2 around e1 around e0.
    std::throw_with_nested(std::runtime_error("e" + std::to_string(n)));
  }
}

// The returned pointer keeps the exception alive after the handler ends. It is null when raise
// throws nothing, which the last row relies on.
std::exception_ptr Caught(const std::function<void()>& raise) {
  try {
    raise();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(ExceptionTextTest, SaysWhatTheExceptionWas) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string want;
  } cases[] = {
      {"runtime_error", [] { throw std::runtime_error("boom"); }, "boom"},
      {"length_error", [] { throw std::length_error("field value too large"); },
       "field value too large"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"system_error", [] { throw std::system_error(ENOENT, std::generic_category(), "open x"); },
       "open x: No such file or directory"},
      {"json", [] { throw json::Map::type_error::create(302, "type must be string", nullptr); },
       "[json.exception.type_error.302] type must be string"},
      {"empty text", [] { throw Silent(); }, "talven::(anonymous namespace)::Silent"},
      {"int", [] { throw 7; }, "unknown exception (int)"},
      {"class of no std type", [] { throw Odd(); },
       "unknown exception (talven::(anonymous namespace)::Odd)"},
      {"nested", [] { ThrowChain(2); }, "e2: e1: e0"},
      {"nesting a value of no std type",
       [] {
         try {
           throw 7;
         } catch (...) {
           std::throw_with_nested(std::logic_error("outer"));
         }
       },
       "outer: unknown exception (int)"},
      {"a value of no std type nesting another",
       [] {
         try {
           throw std::runtime_error("inner");
         } catch (...) {
           // What is thrown is a library class derived from both Odd and std::nested_exception, so
           // the expected text names that class around Odd.
           std::throw_with_nested(Odd());
         }
       },
       "unknown exception (std::_Nested_exception<talven::(anonymous namespace)::Odd>): inner"},
      {"nested too deep to tell whole", [] { ThrowChain(20); },
       "e20: e19: e18: e17: e16: e15: e14: e13"},
      {"nothing thrown", [] {}, "unknown exception"},
  };
  // ThrowChain(20) nests 21 exceptions, and the limit of 8 stops the text after e20 to e13.
  for (const Case& c : cases) {
    EXPECT_EQ(ExceptionText(Caught(c.raise)), c.want) << c.name;
  }
}

TEST(ExceptionTextTest, TheCurrentExceptionIsToldTheSameWay) {
  try {
    ThrowChain(1);
  } catch (...) {
    EXPECT_EQ(CurrentExceptionText(), "e1: e0");
  }
  // The handler has ended, so there is no current exception left to describe.
  EXPECT_EQ(CurrentExceptionText(), "unknown exception");
}

}  // namespace
}  // namespace talven
