/*
 * Wraps dlopen, dlsym and dlclose so that a failed load or lookup comes back as an error with the
 * loader's own reason.
 */
#include "pkg/base/dynlib.h"

#include <dlfcn.h>

#include "pkg/base/text.h"

namespace talven::dynlib {

namespace {

// dlerror's text, which is per thread and read once.
std::string LoaderError(std::string_view fallback) {
  const char* why = dlerror();
  return why != nullptr ? why : std::string(fallback);
}

}  // namespace

Result<void*> Open(const char* name) {
  // Drops a message left by an earlier failure, so LoaderError tells this call's reason.
  dlerror();
  void* h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    return Fail(Errorf("load {}: {}", text::Quote(name), LoaderError("cannot open")));
  }
  return h;
}

Status Bind(void* lib, const char* name, void** out) {
  dlerror();
  void* sym = dlsym(lib, name);
  // A symbol whose address is null counts as missing too; dlerror then has no text and the
  // fallback is used.
  if (sym == nullptr) return Fail(Error::New(LoaderError(fmt::format("{}: not found", name))));
  *out = sym;
  return OK();
}

void Close(void* lib) { dlclose(lib); }

}  // namespace talven::dynlib
