// The library's private representations of a compiled module and an
// instance (wabt types; C++17 only).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/wasm/wasm.h"
#include "wabt/interp/interp.h"

namespace talven::wasm {

// The module and field name of the import every instrumented function calls.
inline constexpr const char* kCheckModule = "talven:internal";
inline constexpr const char* kCheckName = "interrupt_check";

struct Module::Rep {
  wabt::interp::ModuleDesc desc;  // copied into each instance's store
  std::vector<Import> imports;    // the guest's own
  bool instrumented = false;      // the last import of desc is the check
};

ValueType FromWabt(wabt::Type t);

}  // namespace talven::wasm
