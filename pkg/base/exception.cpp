#include "pkg/base/exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace talven {
namespace {

// The type's name as the source writes it, or as the compiler keeps it
// when it cannot be read back.
std::string TypeName(const std::type_info* type) {
  if (type == nullptr) return "?";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

std::string Describe(const std::exception_ptr& e, int depth);

// ": " and what the exception n nests was; nothing when it nests none or the
// chain is too deep to tell.
std::string NestedPart(const std::nested_exception* n, int depth) {
  if (n == nullptr || !n->nested_ptr() || depth + 1 >= kMaxNestedExceptions) return "";
  return ": " + Describe(n->nested_ptr(), depth + 1);
}

std::string Describe(const std::exception_ptr& e, int depth) {
  if (!e) return "unknown exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    std::string text = x.what();
    if (text.empty()) text = TypeName(&typeid(x));
    return text + NestedPart(dynamic_cast<const std::nested_exception*>(&x), depth);
  } catch (const std::nested_exception& n) {
    return "unknown exception (" + TypeName(abi::__cxa_current_exception_type()) + ")" +
           NestedPart(&n, depth);
  } catch (...) {
    return "unknown exception (" + TypeName(abi::__cxa_current_exception_type()) + ")";
  }
}

}  // namespace

std::string ExceptionText(const std::exception_ptr& e) { return Describe(e, 0); }

std::string CurrentExceptionText() { return Describe(std::current_exception(), 0); }

}  // namespace talven
