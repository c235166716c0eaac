// Points in time, spans of time and their text forms: RFC 3339 with up to nine
// fraction digits and the local offset, and Go-style durations ("1m30s").
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace talven {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;  // nanosecond resolution
using Duration = std::chrono::nanoseconds;

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The zero time ("not set"). Its text form is "0001-01-01T00:00:00Z" so that
// files keep the form a zero time has always had.
inline constexpr Time kZeroTime{};
inline bool IsZero(Time t) { return t == kZeroTime; }

// A source of the current time; injected where tests need to move time.
using NowFunc = std::function<Time()>;
inline Time Now() { return Clock::now(); }

int64_t UnixSeconds(Time t);
int64_t UnixMillis(Time t);
int64_t UnixNanos(Time t);
Time FromUnix(int64_t sec, int64_t nsec = 0);
Time FromUnixMillis(int64_t ms);

// Broken-down local (or UTC) time with the zone's offset in seconds east.
struct CivilTime {
  int year, month, day, hour, minute, second;
  int64_t nanos;
  int offset_seconds;
  int weekday;  // 0 = Sunday
  int yearday;  // 0-based
};
CivilTime ToLocal(Time t);
CivilTime ToUTC(Time t);
// The civil time at a fixed offset (seconds east of UTC).
CivilTime ToOffset(Time t, int offset_seconds);
// The civil time at the offset when one is given, else in the local zone.
CivilTime ToZone(Time t, std::optional<int> offset_seconds);
// Local midnight of the day with the given fields (normalises overflow, like mktime).
Time LocalDate(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// "2006-01-02T15:04:05.999999999-07:00" in local time; "Z" for UTC offsets.
std::string FormatRFC3339Nano(Time t);
// Same without the fraction.
std::string FormatRFC3339(Time t);
// At the offset when one is given (a time read back keeps the offset it was
// written with), else in the local zone.
std::string FormatRFC3339NanoIn(Time t, std::optional<int> offset_seconds);
// In UTC ("...Z").
std::string FormatRFC3339NanoUTC(Time t);
std::string FormatRFC3339UTC(Time t);
// "2006-01-02" of the local day.
std::string FormatDate(Time t);
// strftime-style formatting of the local time.
std::string FormatLocal(Time t, const char* strftime_format);

// Parses RFC 3339 with an optional fraction of up to nine digits.
Result<Time> ParseRFC3339(std::string_view s);
// Same, and the text's own offset in seconds east ("Z": 0) into *offset_seconds.
Result<Time> ParseRFC3339(std::string_view s, int* offset_seconds);

// Go's Duration.String: "1h2m3.5s", "1.5ms", "0s".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: "90s", "1m30s", "1.5h", "300ms", "-2us".
Result<Duration> ParseDuration(std::string_view s);

inline double Seconds(Duration d) { return std::chrono::duration<double>(d).count(); }
inline int64_t Millis(Duration d) { return std::chrono::duration_cast<milliseconds>(d).count(); }

}  // namespace talven
