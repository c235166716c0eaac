// Error values for the whole system: a message, an optional identity and the
// causes it wraps. Errors are immutable, cheap to copy (one shared pointer) and
// safe to share between threads.
//
// A sentinel is an error with an identity of its own (`Error::Sentinel`);
// `Is(err, sentinel)` finds it anywhere in err's cause chain, so callers can
// test a named error through any number of wrapping layers. An error may also
// carry a typed detail (`Error::WithDetail`), a value that `As<T>` finds the
// same way, so a caller reads structured facts back instead of parsing text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <fmt/format.h>

namespace talven {

class Error {
 public:
  // An error that carries no message; prefer New.
  Error();

  // A plain error with its message.
  static Error New(std::string message);
  // A named identity; compare with Is.
  static Error Sentinel(std::string message);
  // An error whose text is `message` and whose cause chain holds `cause`
  // (the "%w" of a format: message usually contains cause's text).
  static Error Wrapping(std::string message, const Error& cause);
  // An error that wraps several causes at once (each is searched by Is).
  static Error Join(std::string message, std::vector<Error> causes);
  // An error that carries detail, a value As<T> finds through any wrapping,
  // and wraps causes (each is searched by Is).
  template <class T>
  static Error WithDetail(std::string message, T detail, std::vector<Error> causes = {}) {
    return Detailed(std::move(message), std::move(causes),
                    std::make_shared<const T>(std::move(detail)), typeid(T));
  }

  // "prefix: <message>", keeping *this as its cause.
  Error Wrap(std::string_view prefix) const;

  const std::string& message() const;
  const std::vector<Error>& causes() const;
  // True when both are the same error object (or the same sentinel).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  struct Rep;  // defined in error.cpp

 private:
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static Error Detailed(std::string message, std::vector<Error> causes,
                        std::shared_ptr<const void> detail, const std::type_info& type);
  std::shared_ptr<const Rep> rep_;
  friend bool Is(const Error& err, const Error& target);
  friend const void* FindDetail(const Error& err, const std::type_info& type);
};

// True when `target` is `err` or any error in its cause chain.
bool Is(const Error& err, const Error& target);

// The first detail of that type in err or its cause chain (err first, then
// each cause in order, depth first); null when there is none.
const void* FindDetail(const Error& err, const std::type_info& type);

// The first detail of type T in err or its cause chain, or null. It lives as
// long as any copy of err does.
template <class T>
const T* As(const Error& err) {
  return static_cast<const T*>(FindDetail(err, typeid(T)));
}

// Formats like fmt::format and wraps `cause`: Wrapf(cause, "init config: {}", cause.message()).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapping(fmt::format(f, std::forward<Args>(args)...), cause);
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

// Result<T> is std::expected<T, Error> that the compiler will not let a caller
// drop silently: an ignored failure is a bug, so ignoring one must be spelled
// out with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}
inline Status OK() { return {}; }

// Well-known identities shared by every package.
extern const Error ErrNotExist;          // "file does not exist"
extern const Error ErrExist;             // "file already exists"
extern const Error ErrPermission;        // "permission denied"
extern const Error ErrInvalid;           // "invalid argument"
extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

// An error from an OS call: "<op> <path>: <errno text>" as Go prints it, wrapping
// ErrNotExist / ErrExist / ErrPermission / ErrInvalid where errno says so.
Error ErrnoError(std::string_view op, std::string_view path, int errnum);
// The lower-case errno text ("no such file or directory").
std::string ErrnoText(int errnum);

}  // namespace talven

template <>
struct fmt::formatter<talven::Error> : fmt::formatter<std::string_view> {
  auto format(const talven::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
