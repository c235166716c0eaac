// The rule for names that travel as written into logs, lists and the
// planner's prompt: the tools MCP servers list and the names plug-ins give
// themselves. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace talven::names {

// The longest plain name.
inline constexpr size_t kMaxPlainBytes = 128;

// Whether s is a plain name: 1 to 128 ASCII letters, digits, "_", "-", "."
// and "/". Such a name holds no blank, line break, control character or
// quote, so it cannot add lines or pose as prose where it is shown.
bool IsPlain(std::string_view s);

}  // namespace talven::names
