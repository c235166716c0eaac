// Shared libraries opened at run time, for the heavy ones a process may never
// need (an HTTP client with its TLS stacks, an archive reader with its
// ciphers): each is loaded by the first caller instead of at start.
#pragma once

#include "pkg/base/error.h"

namespace talven::dynlib {

// Opens a library by soname or path with every symbol bound at once and kept
// out of the global scope. Errors read "load \"<name>\": <loader's reason>".
Result<void*> Open(const char* name);

// Looks up a function of an opened library into *out.
Status Bind(void* lib, const char* name, void** out);

template <typename Fn>
Status Bind(void* lib, const char* name, Fn** out) {
  void* sym = nullptr;
  if (auto st = Bind(lib, name, &sym); !st) return st;
  *out = reinterpret_cast<Fn*>(sym);
  return OK();
}

// Gives up an opened library (after a failed Bind).
void Close(void* lib);

}  // namespace talven::dynlib
