// The process-wide structured logger and the plain-text default logger.
//
// A JSON logger writes one object per line: "time" (local RFC 3339 with up to
// nine fraction digits), "level", "msg", then the attributes in the order
// given. Attributes come from the arguments read in pairs: a string followed by
// a value is a key and its value; a string with nothing after it, or a
// non-string where a key belongs, is written under "!BADKEY".
//
//   logger::Info("[KERNEL] talven daemon starting", "version", v, "pid", 42);
//
// Logging never reports failure to the caller; a failing sink loses the record.
// `Init` replaces the process-wide logger; `Get` returns the current one. A
// Logger object is safe from any thread and serialises its own writes.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/base/times.h"
#include "pkg/logger/writer.h"

namespace talven::logger {

inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;

// One attribute value.
struct Value {
  std::variant<std::string, int64_t, uint64_t, double, bool, Duration, Time, json::Object> v;
  bool is_string() const { return v.index() == 0; }
};

template <class T>
Value ToValue(T&& x) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Value>) {
    return x;
  } else if constexpr (std::is_same_v<D, bool>) {
    return Value{x};
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return Value{std::string(std::string_view(x))};
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value{static_cast<int64_t>(x)};
  } else if constexpr (std::is_integral_v<D>) {
    return Value{static_cast<uint64_t>(x)};
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value{static_cast<double>(x)};
  } else if constexpr (std::is_same_v<D, talven::Error>) {
    return Value{x.message()};
  } else if constexpr (std::is_same_v<D, Time>) {
    return Value{x};
  } else if constexpr (requires { std::chrono::duration_cast<Duration>(x); }) {
    return Value{std::chrono::duration_cast<Duration>(x)};
  } else if constexpr (std::is_same_v<D, json::Object>) {
    return Value{x};
  } else if constexpr (std::is_same_v<D, json::Map>) {
    return Value{json::ToObject(x)};
  } else {
    // Anything nlohmann can encode (vectors, maps of strings ...).
    return Value{json::Object(x)};
  }
}

enum class Format { kJSON, kText };

class Logger {
 public:
  Logger(int min_level, std::shared_ptr<Writer> sink, Format format = Format::kJSON);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(int level) const { return level >= min_level_; }
  int min_level() const { return min_level_; }

  template <class... Args>
  void Log(int level, std::string_view msg, Args&&... args) {
    if (!Enabled(level)) return;
    std::vector<Value> values;
    values.reserve(sizeof...(Args));
    (values.push_back(ToValue(std::forward<Args>(args))), ...);
    Emit(level, msg, values);
  }
  template <class... Args>
  void Debug(std::string_view msg, Args&&... args) {
    Log(kDebug, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(std::string_view msg, Args&&... args) {
    Log(kInfo, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(std::string_view msg, Args&&... args) {
    Log(kWarn, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(std::string_view msg, Args&&... args) {
    Log(kError, msg, std::forward<Args>(args)...);
  }

  // Formats one record (with its line end) without writing it.
  std::string FormatRecord(Time when, int level, std::string_view msg,
                           const std::vector<Value>& values) const;

 private:
  void Emit(int level, std::string_view msg, const std::vector<Value>& values);

  const int min_level_;
  const std::shared_ptr<Writer> sink_;
  const enum Format format_;
  // No lock around the sink: each record is one Write, and the sinks keep
  // records whole (writer.h), so logging threads never wait for each other.
};

// Replaces the process-wide JSON logger; a null sink means standard output.
void Init(int level, std::shared_ptr<Writer> sink);
// The current process-wide logger (JSON lines; standard output at info before Init).
std::shared_ptr<Logger> Get();
// The same logger for a call made right away, without touching any state
// shared between threads: the calling thread keeps it alive until it next
// calls Active() after an Init.
Logger& Active();
// The plain-text default logger on standard error, which Init does not touch.
std::shared_ptr<Logger> Default();
// The level word for a level ("DEBUG", "INFO", "WARN", "ERROR", or "INFO+2" style).
std::string LevelWord(int level);
// Parses "debug" | "info" | "warn" | "error"; any other word gives info.
int ParseLevel(std::string_view word);

template <class... Args>
void Debug(std::string_view msg, Args&&... args) {
  Active().Debug(msg, std::forward<Args>(args)...);
}
template <class... Args>
void Info(std::string_view msg, Args&&... args) {
  Active().Info(msg, std::forward<Args>(args)...);
}
template <class... Args>
void Warn(std::string_view msg, Args&&... args) {
  Active().Warn(msg, std::forward<Args>(args)...);
}
template <class... Args>
void Error(std::string_view msg, Args&&... args) {
  Active().Error(msg, std::forward<Args>(args)...);
}

}  // namespace talven::logger
