// What an exception was, in the one wording of every guard that turns one
// into a log record or an answer (a handler's 500, a failed tool call, a
// thread's last report). A guard catches everything (catch (...)) and says
// CurrentExceptionText(); it never spells the text out by hand.
// Pure functions; safe from any thread.
#pragma once

#include <exception>
#include <string>

namespace talven {

// How many exceptions nested in one another (std::throw_with_nested) are
// told, the outermost first; a deeper one is left out.
inline constexpr int kMaxNestedExceptions = 8;

// What e was: a std::exception's text, or its type's name when that text is
// empty; a value of any other type is "unknown exception (<type>)", and no
// exception at all "unknown exception". An exception that nests another is
// followed by ": " and what the nested one was.
std::string ExceptionText(const std::exception_ptr& e);

// The same for the exception being handled; called in a catch block.
std::string CurrentExceptionText();

}  // namespace talven
