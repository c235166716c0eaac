/*
 * Converts between instants, broken-down civil times and text, with int64 nanoseconds since the
 * Unix epoch as the common form. Formatting splits an instant into whole seconds and a
 * non-negative rest, lets the C library break down the seconds, and builds the text from the
 * resulting CivilTime. Parsing goes the other way, but computes the day number itself, so the
 * local zone plays no part. The zero time is the clock's epoch and has its own text, which the RFC
 * 3339 formatters and the parser handle as a special case. Durations have a separate formatter and
 * parser.
 */
#include "pkg/base/times.h"

#include <ctime>

#include <fmt/format.h>

namespace talven {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr char kZeroText[] = "0001-01-01T00:00:00Z";

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last, where it shifts no other month.
  y -= m <= 2;
  // Integer division truncates toward zero; subtracting 399 first makes it a floor for negative
  // years, which keeps yoe within 0 to 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306
  // and doe 135080; 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Splits so that nanos stays within 0 to 999999999 even before 1970: -1 ns becomes second -1 and
// 999999999 ns, not second 0 and -1.
void SplitNanos(Time t, time_t* secs, int64_t* nanos) {
  int64_t n = UnixNanos(t);
  int64_t s = n / kNanosPerSecond;
  int64_t r = n % kNanosPerSecond;
  if (r < 0) {
    r += kNanosPerSecond;
    --s;
  }
  *secs = static_cast<time_t>(s);
  *nanos = r;
}

CivilTime FromTm(const struct tm& tm, int64_t nanos, int offset) {
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec,         nanos,         offset,     tm.tm_wday, tm.tm_yday};
}

std::string FormatCivil(const CivilTime& c, bool with_fraction) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (with_fraction && c.nanos != 0) {
    // Padding to nine digits keeps leading zeros before trailing ones go: 120000000 gives "12",
    // and 1 gives "000000001". The nonzero check above guarantees that a digit remains.
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (c.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = c.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // The sign is taken off first so that division and remainder work on a positive number: 28800
    // gives "+08:00". Seconds within the offset are dropped.
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Reads exactly n digits, with no sign or space accepted, and leaves *out untouched on failure.
// Callers ask for two or four digits, so v cannot overflow.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  *out = v;
  return true;
}

// Go's fmtFrac: the fraction of v / 10^prec without trailing zeros.
void AppendFrac(std::string* out, uint64_t* v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = *v % 10;
    // Digits come lowest first, so zeros are skipped until the first nonzero one and kept after
    // it. With 1500 and prec 3 the text is ".5" and *v is left at 1, the whole part the caller
    // prints next.
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    *v /= 10;
  }
  if (print) {
    out->insert(0, digits);
    out->insert(out->begin(), '.');
  }
}

}  // namespace

int64_t UnixNanos(Time t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}
int64_t UnixMillis(Time t) {
  // Floor, not truncation, so instants before 1970 round down as later ones do: -1 ns is
  // millisecond -1, not 0.
  return std::chrono::floor<milliseconds>(t.time_since_epoch()).count();
}
int64_t UnixSeconds(Time t) { return std::chrono::floor<seconds>(t.time_since_epoch()).count(); }
Time FromUnix(int64_t sec, int64_t nsec) {
  // The sum is in int64 nanoseconds, which reach about 292 years either side of 1970; sec must
  // stay within that.
  return Time(std::chrono::duration_cast<Clock::duration>(seconds(sec) + nanoseconds(nsec)));
}
Time FromUnixMillis(int64_t ms) {
  return Time(std::chrono::duration_cast<Clock::duration>(milliseconds(ms)));
}

CivilTime ToLocal(Time t) {
  time_t secs;
  int64_t nanos;
  SplitNanos(t, &secs, &nanos);
  struct tm tm {};
  localtime_r(&secs, &tm);
  // tm_gmtoff is the offset in force at this instant, so it follows daylight saving time.
  return FromTm(tm, nanos, static_cast<int>(tm.tm_gmtoff));
}

CivilTime ToUTC(Time t) {
  time_t secs;
  int64_t nanos;
  SplitNanos(t, &secs, &nanos);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return FromTm(tm, nanos, 0);
}

CivilTime ToOffset(Time t, int offset_seconds) {
  // Shifting the instant and reading it as UTC gives the wall clock at that offset; the field must
  // then be set, since ToUTC leaves it 0.
  CivilTime c = ToUTC(t + seconds(offset_seconds));
  c.offset_seconds = offset_seconds;
  return c;
}

CivilTime ToZone(Time t, std::optional<int> offset_seconds) {
  return offset_seconds ? ToOffset(t, *offset_seconds) : ToLocal(t);
}

Time LocalDate(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Lets mktime work out whether daylight saving time applies on that date; 0 would declare
  // standard time and could move the result by an hour.
  tm.tm_isdst = -1;
  return FromUnix(static_cast<int64_t>(mktime(&tm)));
}

std::string FormatRFC3339Nano(Time t) {
  // Checked before conversion, because the zero time is the epoch and would otherwise print as a
  // date in or next to 1970.
  if (IsZero(t)) return kZeroText;
  return FormatCivil(ToLocal(t), true);
}
std::string FormatRFC3339(Time t) {
  if (IsZero(t)) return kZeroText;
  return FormatCivil(ToLocal(t), false);
}
std::string FormatRFC3339NanoIn(Time t, std::optional<int> offset_seconds) {
  if (IsZero(t)) return kZeroText;
  return FormatCivil(ToZone(t, offset_seconds), true);
}
std::string FormatRFC3339NanoUTC(Time t) {
  if (IsZero(t)) return kZeroText;
  return FormatCivil(ToUTC(t), true);
}
std::string FormatRFC3339UTC(Time t) {
  if (IsZero(t)) return kZeroText;
  return FormatCivil(ToUTC(t), false);
}

std::string FormatDate(Time t) {
  CivilTime c = ToLocal(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string FormatLocal(Time t, const char* strftime_format) {
  time_t secs;
  int64_t nanos;
  SplitNanos(t, &secs, &nanos);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[256];
  // strftime returns 0 when the text does not fit the buffer, so an overlong result comes back as
  // an empty string.
  size_t n = strftime(buf, sizeof buf, strftime_format, &tm);
  return std::string(buf, n);
}

Result<Time> ParseRFC3339(std::string_view s) {
  int offset = 0;
  return ParseRFC3339(s, &offset);
}

// Checks the fixed part by position, then walks the fraction and offset with pos. *offset_seconds
// is written once the whole text has matched, before the year range is checked, and stays
// unchanged on earlier errors.
Result<Time> ParseRFC3339(std::string_view s, int* offset_seconds) {
  auto bad = [&]() { return Fail(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  int year, month, day, hour, minute, second;
  // Twenty characters is the shortest form, 19 for date and time plus "Z"; testing the length
  // first keeps the fixed indexes below in bounds.
  if (s.size() < 20 || !ParseDigits(s, 0, 4, &year) || s[4] != '-' ||
      !ParseDigits(s, 5, 2, &month) || s[7] != '-' || !ParseDigits(s, 8, 2, &day) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !ParseDigits(s, 11, 2, &hour) ||
      s[13] != ':' || !ParseDigits(s, 14, 2, &minute) || s[16] != ':' ||
      !ParseDigits(s, 17, 2, &second)) {
    return bad();
  }
  // Second 60 is let through for leap seconds and comes out as second 0 of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, so a longer fraction is truncated rather
      // than refused.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".12" is read as 12 and becomes 120000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, &om)) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  *offset_seconds = offset;
  // Must come before the year check, which would refuse year 1.
  if (year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 &&
      nanos == 0 && offset == 0) {
    return kZeroTime;
  }
  // These are the whole years that int64 nanoseconds can hold, so the conversion below does not
  // overflow.
  if (year < 1678 || year > 2261) return bad();
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time minus its offset is UTC: 09:30 at +08:00 becomes 01:30.
  int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return FromUnix(secs, nanos);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Adding 1 before negating keeps the most negative int64 from overflowing; its magnitude only
  // fits the unsigned type.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec;
    std::string unit;
    if (u < 1000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // Has to run before u is printed, since it divides the fraction away: 1500 ns leaves ".5" and
    // u = 1, giving "1.5" and the unit.
    AppendFrac(&out, &u, prec);
    out.insert(0, std::to_string(u));
    out += unit;
  } else {
    AppendFrac(&out, &u, 9);
    std::string secs = std::to_string(u % 60) + out + "s";
    u /= 60;
    out = secs;
    // Larger units appear only when nonzero, but the smaller ones then stay: 90 s gives "1m30s",
    // one hour "1h0m0s".
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  if (neg) out.insert(out.begin(), '-');
  return out;
}

Result<Duration> ParseDuration(std::string_view text) {
  auto bad = [&]() { return Fail(fmt::format("time: invalid duration \"{}\"", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        ++i;
        any = true;
      }
    }
    // One digit on either side of the point is enough, so ".5s" and "5.s" pass while "s" does not.
    if (!any) return bad();
    // The unit runs to the next digit or point, so "1m30s" yields "m" and then "s". A bare "5"
    // yields an empty unit, which matches none below.
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1e3;
    else if (unit == "ms")
      mult = 1e6;
    else if (unit == "s")
      mult = 1e9;
    else if (unit == "m")
      mult = 60e9;
    else if (unit == "h")
      mult = 3600e9;
    else
      return bad();
    total += (whole + frac / scale) * mult;
    s.remove_prefix(u);
  }
  // int64 ends near 9.223e18, so larger totals are refused before the cast.
  if (total > 9.2e18L) return bad();
  int64_t n = static_cast<int64_t>(total);
  return Duration(neg ? -n : n);
}

}  // namespace talven
