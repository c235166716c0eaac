/*
 * Builds errors as trees of shared, unchanging Reps and searches them depth first. Copies of an
 * Error point to one Rep, and that pointer is the identity Is compares, so two errors with equal
 * text stay distinct. A Rep holds its causes, which keeps the whole tree alive as long as its
 * outermost error. ErrnoError ties OS failures to the sentinels defined here, so callers can test
 * with Is instead of comparing errno values.
 */
#include "pkg/base/error.h"

#include "pkg/base/retry.h"

#include <cerrno>
#include <cstring>

namespace talven {

// detail and detail_type are set together or not at all, since the untyped pointer can be cast
// back only by the type kept beside it.
struct Error::Rep {
  std::string message;
  std::vector<Error> causes;
  std::shared_ptr<const void> detail;  // of type *detail_type; null without one
  const std::type_info* detail_type = nullptr;
};

namespace {
// Default-made errors share this one Rep, so Is takes them for the same error. It is never freed,
// which keeps it usable while static objects are being destroyed.
const std::shared_ptr<const Error::Rep>& EmptyRep() {
  static const auto* rep = new std::shared_ptr<const Error::Rep>(std::make_shared<Error::Rep>());
  return *rep;
}
}  // namespace

Error::Error() : rep_(EmptyRep()) {}

Error Error::New(std::string message) {
  return Error(std::make_shared<Rep>(Rep{std::move(message), {}}));
}

Error Error::Sentinel(std::string message) { return New(std::move(message)); }

Error Error::Wrapping(std::string message, const Error& cause) {
  return Error(std::make_shared<Rep>(Rep{std::move(message), {cause}}));
}

Error Error::Join(std::string message, std::vector<Error> causes) {
  return Error(std::make_shared<Rep>(Rep{std::move(message), std::move(causes)}));
}

Error Error::Detailed(std::string message, std::vector<Error> causes,
                      std::shared_ptr<const void> detail, const std::type_info& type) {
  return Error(
      std::make_shared<Rep>(Rep{std::move(message), std::move(causes), std::move(detail), &type}));
}

Error Error::Wrap(std::string_view prefix) const {
  std::string msg;
  msg.reserve(prefix.size() + 2 + message().size());
  msg.append(prefix).append(": ").append(message());
  return Wrapping(std::move(msg), *this);
}

const std::string& Error::message() const { return rep_->message; }
const std::vector<Error>& Error::causes() const { return rep_->causes; }

const void* FindDetail(const Error& err, const std::type_info& type) {
  const Error::Rep& rep = *err.rep_;
  // Compares the type_info objects by value, since one type may have several of them across shared
  // libraries.
  if (rep.detail_type != nullptr && *rep.detail_type == type) return rep.detail.get();
  for (const Error& c : rep.causes) {
    if (const void* d = FindDetail(c, type)) return d;
  }
  return nullptr;
}

bool Is(const Error& err, const Error& target) {
  if (err.rep_ == target.rep_) return true;
  // The recursion ends because causes exist before the error that wraps them and cannot change
  // later, so there is no cycle.
  for (const Error& c : err.rep_->causes) {
    if (Is(c, target)) return true;
  }
  return false;
}

// These are built during static initialisation, so an initialiser in another source file may run
// before they exist.
const Error ErrNotExist = Error::Sentinel("file does not exist");
const Error ErrExist = Error::Sentinel("file already exists");
const Error ErrPermission = Error::Sentinel("permission denied");
const Error ErrInvalid = Error::Sentinel("invalid argument");
const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error ErrTransient = Error::Sentinel("resource temporarily unavailable");

std::string ErrnoText(int errnum) {
  char buf[256];
  // This is the GNU strerror_r, which returns the text and may leave buf unused.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  // Lowers a leading capital unless a second one follows: "Permission denied" becomes "permission
  // denied", while a text that starts with an acronym such as "RPC" stays.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error ErrnoError(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.append(op);
  if (!path.empty()) msg.append(" ").append(path);
  msg.append(": ").append(ErrnoText(errnum));
  switch (errnum) {
    case ENOENT:
      return Error::Wrapping(std::move(msg), ErrNotExist);
    case EEXIST:
    case ENOTEMPTY:
      return Error::Wrapping(std::move(msg), ErrExist);
    case EACCES:
    case EPERM:
      return Error::Wrapping(std::move(msg), ErrPermission);
    case EINVAL:
      return Error::Wrapping(std::move(msg), ErrInvalid);
    // Shortages that may pass, so a caller can tell them from lasting failures and try again.
    case EMFILE:
    case ENFILE:
    case EAGAIN:
    case ENOMEM:
    case ENOBUFS:
      return Error::Wrapping(std::move(msg), ErrTransient);
    default:
      return Error::New(std::move(msg));
  }
}

}  // namespace talven
