// Text functions of the terminal client: the closing status line of a turn,
// trace lines of a streamed run, compact argument lists, one-line cuts,
// re-indented JSON and the human forms of durations, sizes and times.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/talven/cli/cli_backend.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"

namespace talven::cmd {

// "[ 用量 … · 模型 … · N 次调用 · 耗时 … ]"
std::string TurnStatus(const std::optional<CliUsage>& usage, Duration elapsed);
// One trace line with its line break ("" for an empty generic one).
std::string TraceLine(std::string_view type, std::string_view tool, const json::Map& args,
                      std::string_view content);
// The map as compact JSON without its braces; "" for none or empty.
std::string FormatArgs(const json::Map& args);
// A JSON log record as one plain trace line with its line break: "· [WARN]
// <msg> key=value …", values quoted when they hold blanks, "=", quotes or
// controls. Text that is not a record is shown as one line likewise.
std::string LogTraceLine(std::string_view record);
// White-space runs folded to one blank, trimmed, cut to max characters + "…".
std::string OneLine(std::string_view s, size_t max);
// Re-indented by two blanks, each character in it that would not show (a
// direction mark, an invisible one) written as its JSON escape; text that is
// not JSON comes back unchanged.
std::string IndentJSON(std::string_view body);

std::string HumanDuration(int64_t ms);
std::string HumanSize(int64_t n);
// An RFC 3339 time as local "YYYY-MM-DD HH:MM"; unparsable text unchanged.
std::string HumanTime(std::string_view rfc3339);

// The text a /memory operation prints (trailing line breaks dropped).
std::string RenderMemory(std::string_view op, const MemoryResult* result);

// The text as it may reach a terminal: line feeds and tabs stay, every other
// C0 control, DEL and every C1 control is shown in caret notation (ESC as
// "^[", DEL as "^?", U+009B as "M-^["), a carriage return before a line feed
// is dropped, and bytes that are not UTF-8 become U+FFFD. So nothing a model,
// a tool or a stored note says can move the cursor, retitle the window,
// clear the screen or write the clipboard.
std::string TerminalText(std::string_view s);

// Outside text that names something (a server, a command, an argument, a
// key): as it is when it shows as itself; otherwise quoted (text::Quote),
// with what would not show or would reorder the line (a control character,
// a direction mark, a byte that is not UTF-8) escaped, so the line reads as
// the text is stored.
std::string Shown(std::string_view s);
// Outside text of words on a line of the client's own (an error a peer, a
// server or the daemon gave, a description, a reason): as it is when every
// character shows as itself, quotes and backslashes included; otherwise
// quoted as Shown quotes it, so a line break, an escape sequence or a
// direction mark in it cannot make the line say something else.
std::string ShownMessage(std::string_view s);

// Text padded on the right (left when left_pad) to width characters.
std::string Pad(std::string_view s, size_t width, bool left_pad = false);

}  // namespace talven::cmd
