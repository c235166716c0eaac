/*
 * Turns a message and its loose list of values into one finished line, as JSON or as text, and
 * passes it to a sink in a single write. The process-wide logger sits behind a reader-writer lock,
 * and a counter that rises with each replacement lets every thread keep its own reference and take
 * the lock only after a change. Time text is cached per thread in a similar way, for the second
 * being logged. A separate plain logger on stderr is unaffected by replacements.
 */
#include "pkg/logger/logger.h"

#include <fmt/format.h>

#include <atomic>
#include <climits>

#include "pkg/base/mutex.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"

namespace talven::logger {

namespace {

constexpr std::string_view kBadKey = "!BADKEY";

void AppendJSONValue(std::string* out, const Value& value) {
  std::visit(
      [out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          json::AppendQuoted(out, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out->append(std::to_string(x));
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity, so these become a quoted error string and the line still
          // parses.
          if (std::isnan(x) || std::isinf(x)) {
            json::AppendQuoted(out, std::string("!ERROR:json: unsupported value: ") +
                                        (std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf")));
          } else {
            json::AppendFloat(out, x);
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out->append(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, Duration>) {
          // JSON gets the bare tick count, while the text format spells the duration out through
          // FormatDuration.
          out->append(std::to_string(x.count()));
        } else if constexpr (std::is_same_v<T, Time>) {
          json::AppendQuoted(out, FormatRFC3339Nano(x));
        } else {
          out->append(json::Marshal(x));
        }
      },
      value.v);
}

std::string TextOf(const Value& value) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          std::string s;
          json::AppendFloat(&s, x);
          return s;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          return FormatDuration(x);
        } else if constexpr (std::is_same_v<T, Time>) {
          return FormatRFC3339Nano(x);
        } else {
          return json::Marshal(x);
        }
      },
      value.v);
}

bool NeedsQuoting(std::string_view s) {
  // Quoted so that an empty value shows as a pair of quotes and not as nothing after the equals
  // sign.
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    size_t n;
    char32_t r = text::DecodeRune(s, i, &n);
    // A replacement character that took only one byte stands for a byte that did not decode; a
    // real one takes three bytes in UTF-8 and does not force quotes by this test.
    if (r == ' ' || r == '=' || r == '"' || !text::IsPrint(r) ||
        (r == text::kReplacementChar && n == 1)) {
      return true;
    }
    i += n;
  }
  return false;
}

void AppendText(std::string* out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out->append(text::Quote(s));
  } else {
    out->append(s);
  }
}

// Pairs the arguments into (key, value) attributes as described in logger.h.
template <class Fn>
void ForEachAttr(const std::vector<Value>& values, Fn fn) {
  size_t i = 0;
  while (i < values.size()) {
    const Value& v = values[i];
    // A string is a key only when a value follows it. The values "user", "ann", 7 give user=ann
    // and then !BADKEY=7; a lone string at the end also goes under !BADKEY.
    if (v.is_string() && i + 1 < values.size()) {
      fn(std::get<std::string>(v.v), values[i + 1]);
      i += 2;
    } else {
      fn(kBadKey, v);
      i += 1;
    }
  }
}

// The logger Init set last.
struct CurrentLogger {
  SharedMutex mu;
  std::shared_ptr<Logger> logger GUARDED_BY(mu) = std::make_shared<Logger>(kInfo, Stdout());
};

CurrentLogger& Current() {
  // Never deleted, so threads that still log while static objects are destroyed find it intact.
  static auto* current = new CurrentLogger();
  return *current;
}

// Counts Init calls, so a thread sees a replaced logger by reading one word
// nobody writes while requests are logged.
std::atomic<uint64_t> generation{0};

// The record's time text, as FormatRFC3339Nano gives it. Converting to local
// time takes the C library's time zone lock on every call, which serialises
// every thread that logs; the whole-second part and the zone are kept per
// thread for the second being logged.
std::string RecordTime(Time t) {
  if (IsZero(t)) return FormatRFC3339Nano(t);
  int64_t secs = UnixNanos(t) / 1'000'000'000;
  int64_t nanos = UnixNanos(t) % 1'000'000'000;
  // Division truncates toward zero, so times before the epoch need a borrow: -1 ns gives 0 s and
  // -1 ns, which becomes -1 s and 999999999 ns.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  struct Second {
    int64_t secs = INT64_MIN;
    std::string head;  // up to and with the seconds digits
    std::string zone;
  };
  thread_local Second cached;
  // The initial INT64_MIN matches no second that a 64-bit nanosecond count can give, so a thread's
  // first call fills the cache.
  if (cached.secs != secs) {
    std::string whole = FormatRFC3339(FromUnix(secs));
    // The T and the eight characters of the clock time make 9: "T12:34:56+02:00" is cut before
    // "+02:00", so the fraction can go between the two parts.
    const size_t cut = whole.find('T') + 9;
    cached.head = whole.substr(0, cut);
    cached.zone = whole.substr(cut);
    cached.secs = secs;
  }
  std::string out = cached.head;
  if (nanos != 0) {
    char digits[10];
    int64_t v = nanos;
    // Filled from the right to keep leading zeros: 5000000 ns gives "005000000", which the
    // trimming below shortens to ".005". A nonzero digit is certain here, so at least one remains.
    for (int i = 8; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<size_t>(n));
  }
  out += cached.zone;
  return out;
}

}  // namespace

Logger::Logger(int min_level, std::shared_ptr<Writer> sink, enum Format format)
    : min_level_(min_level), sink_(sink ? std::move(sink) : Stdout()), format_(format) {}

std::string LevelWord(int level) {
  auto with_delta = [](const char* word, int delta) {
    return delta == 0 ? std::string(word) : fmt::format("{}{:+d}", word, delta);
  };
  // Levels between the named ones show their distance from the name below: two above kInfo, if
  // still under kWarn, is "INFO+2". Anything under kDebug counts down from it, as in "DEBUG-1".
  if (level < kInfo) return with_delta("DEBUG", level - kDebug);
  if (level < kWarn) return with_delta("INFO", level - kInfo);
  if (level < kError) return with_delta("WARN", level - kWarn);
  return with_delta("ERROR", level - kError);
}

// Case and surrounding space do not matter; an empty or unknown word means info, with no error.
int ParseLevel(std::string_view word) {
  std::string w = text::ToLowerASCII(text::TrimSpace(word));
  if (w == "debug") return kDebug;
  if (w == "warn") return kWarn;
  if (w == "error") return kError;
  return kInfo;
}

std::string Logger::FormatRecord(Time when, int level, std::string_view msg,
                                 const std::vector<Value>& values) const {
  std::string out;
  out.reserve(128 + msg.size());
  if (format_ == Format::kJSON) {
    out.append("{\"time\":");
    json::AppendQuoted(&out, RecordTime(when));
    out.append(",\"level\":");
    json::AppendQuoted(&out, LevelWord(level));
    out.append(",\"msg\":");
    json::AppendQuoted(&out, msg);
    ForEachAttr(values, [&out](std::string_view key, const Value& v) {
      out.push_back(',');
      json::AppendQuoted(&out, key);
      out.push_back(':');
      AppendJSONValue(&out, v);
    });
    out.append("}\n");
  } else {
    out.append(FormatLocal(when, "%Y/%m/%d %H:%M:%S"));
    out.push_back(' ');
    out.append(LevelWord(level));
    out.push_back(' ');
    out.append(msg);
    ForEachAttr(values, [&out](std::string_view key, const Value& v) {
      out.push_back(' ');
      AppendText(&out, key);
      out.push_back('=');
      AppendText(&out, TextOf(v));
    });
    out.push_back('\n');
  }
  return out;
}

// Does not look at min_level_: whatever level is passed gets written. The sink's result is
// dropped, so a failed write does not reach the code that logs.
void Logger::Emit(int level, std::string_view msg, const std::vector<Value>& values) {
  (void)sink_->Write(FormatRecord(Now(), level, msg, values));
}

void Init(int level, std::shared_ptr<Writer> sink) {
  auto fresh = std::make_shared<Logger>(level, sink ? std::move(sink) : Stdout());
  {
    CurrentLogger& current = Current();
    MutexLock g(current.mu);
    current.logger = std::move(fresh);
    // Raised while the lock is held, so a reader holding it sees the logger and the count that
    // belong together.
    generation.fetch_add(1, std::memory_order_release);
  }
  SetThreadExceptionReporter([](std::string_view thread, std::string_view error) {
    logger::Error("thread ended by an exception", "thread", thread, "error", error);
  });
}

std::shared_ptr<Logger> Get() {
  CurrentLogger& current = Current();
  ReaderLock g(current.mu);
  return current.logger;
}

Logger& Active() {
  // The count starts at 0, so this value makes a thread's first call load the logger.
  thread_local uint64_t seen = UINT64_MAX;
  // Shared ownership keeps a replaced logger alive while this thread may still use it. The
  // returned reference holds until the thread's next call to Active that follows an Init.
  thread_local std::shared_ptr<Logger> held;
  if (generation.load(std::memory_order_acquire) != seen) {
    CurrentLogger& current = Current();
    ReaderLock g(current.mu);
    held = current.logger;
    // Read again under the lock, since an Init may have come between the check and the lock; the
    // older count would only cause a needless reload. The lock already gives the ordering, so
    // relaxed is enough.
    seen = generation.load(std::memory_order_relaxed);
  }
  return *held;
}

std::shared_ptr<Logger> Default() {
  static auto* plain =
      new std::shared_ptr<Logger>(std::make_shared<Logger>(kInfo, Stderr(), Format::kText));
  return *plain;
}

}  // namespace talven::logger
