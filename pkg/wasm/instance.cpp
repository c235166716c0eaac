// Instance: one store, one instance of a compiled module, its host functions
// and calls into its exports.
#include <cstring>
#include <exception>
#include <utility>

#include "pkg/wasm/rep.h"

namespace talven::wasm {

namespace interp = wabt::interp;

namespace {

// A bounds-checked view that borrows the interpreter's memory and owns nothing. Size and data
// address are fetched anew on each access, because a guest that grows its memory can change both.
class InterpMemory : public Memory {
 public:
  explicit InterpMemory(interp::Memory* m) : m_(m) {}
  uint64_t Size() const override { return m_->ByteSize(); }
  bool Read(uint64_t offset, void* out, uint64_t n) const override {
    if (!InRange(offset, n)) return false;
    if (n > 0) std::memcpy(out, m_->UnsafeData() + offset, n);
    return true;
  }
  bool Write(uint64_t offset, const void* data, uint64_t n) override {
    if (!InRange(offset, n)) return false;
    if (n > 0) std::memcpy(m_->UnsafeData() + offset, data, n);
    return true;
  }

 private:
  bool InRange(uint64_t offset, uint64_t n) const {
    uint64_t size = m_->ByteSize();
    // Subtracting avoids the overflow of offset + n, and the first test keeps size - offset from
    // going below zero. With size 65536 and offset 65530, n = 6 fits and n = 7 does not; offset 1
    // with n = 2^64 - 1 would wrap to 0 if added, but is refused here.
    return offset <= size && n <= size - offset;
  }
  interp::Memory* m_;
};

// Packs a value into a 64-bit slot by its bits, not its number: i32 -1 becomes 0xFFFFFFFF with the
// upper half zero, and f32 1.0 becomes 0x3F800000. Types outside the four numeric ones read as 0.
uint64_t ToRaw(const interp::Value& v, wabt::Type t) {
  switch (t) {
    case wabt::Type::I32:
      return v.Get<uint32_t>();
    case wabt::Type::I64:
      return v.Get<uint64_t>();
    case wabt::Type::F32: {
      float f = v.Get<float>();
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      return bits;
    }
    case wabt::Type::F64: {
      double d = v.Get<double>();
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return bits;
    }
    default:
      return 0;
  }
}

// The reverse of ToRaw. 32-bit types keep only the low half, so 0x100000005 as an i32 gives 5; a
// type outside the four is passed on as an i64.
interp::Value FromRaw(uint64_t raw, wabt::Type t) {
  switch (t) {
    case wabt::Type::I32:
      return interp::Value::Make(static_cast<uint32_t>(raw));
    case wabt::Type::F32: {
      uint32_t bits = static_cast<uint32_t>(raw);
      float f;
      std::memcpy(&f, &bits, sizeof f);
      return interp::Value::Make(f);
    }
    case wabt::Type::F64: {
      double d;
      std::memcpy(&d, &raw, sizeof d);
      return interp::Value::Make(d);
    }
    case wabt::Type::I64:
    default:
      return interp::Value::Make(raw);
  }
}

// The first memory of an instance, or null.
interp::Memory* FirstMemory(interp::Store& store, const interp::Instance* inst) {
  if (inst == nullptr || inst->memories().empty()) return nullptr;
  return store.UnsafeGet<interp::Memory>(inst->memories()[0]).get();
}

}  // namespace

// The host callbacks capture this, so a Rep must not move once Instantiate has begun; it stays on
// the heap behind a unique_ptr.
struct Instance::Rep {
  std::shared_ptr<const Module> module;  // outlives the store's copy of it
  InstanceOptions opts;
  interp::Store store;
  interp::Instance::Ptr instance;
  std::unique_ptr<InterpMemory> memory;

  // Wraps a host function for the interpreter: arguments go in as raw slots, and a false return or
  // a standard exception becomes a trap carrying msg, which ends the guest's call.
  interp::HostFunc::Ptr Host(const interp::FuncType& type, HostFunc fn) {
    return interp::HostFunc::New(
        store, type,
        [this, type, fn = std::move(fn)](interp::Thread& thread, const interp::Values& params,
                                         interp::Values& results, interp::Trap::Ptr* trap) {
          std::vector<uint64_t> args(params.size());
          for (size_t i = 0; i < params.size(); ++i) args[i] = ToRaw(params[i], type.params[i]);
          // One zeroed slot per declared result, so results the function does not set come back as
          // 0. The function must keep this length, since it also indexes type.results below.
          std::vector<uint64_t> out(type.results.size(), 0);
          // Looked up per call from the caller: a start function can run host code while
          // Instantiate is still under way and the memory member is unset.
          interp::Memory* m = FirstMemory(store, thread.GetCallerInstance());
          InterpMemory view(m);
          std::string msg;
          bool ok;
          try {
            ok = fn(m ? &view : nullptr, args, &out, &msg);
          } catch (const std::exception& e) {
            ok = false;
            msg = e.what();
          }
          if (!ok) {
            *trap = interp::Trap::New(store, msg);
            return wabt::Result::Error;
          }
          results.resize(out.size());
          for (size_t i = 0; i < out.size(); ++i) results[i] = FromRaw(out[i], type.results[i]);
          return wabt::Result::Ok;
        });
  }

  bool Instantiate(std::string* error) {
    const Module::Rep& mrep = module->rep();
    const auto& imports = mrep.desc.imports;
    // This count leaves out the check import that Instrument appends last. With two guest imports
    // an instrumented module lists three: opts must supply two, matched by position, and index 2
    // gets Check.
    size_t guest = mrep.imports.size();
    if (opts.imports.size() != guest) {
      *error = "wrong number of imports provided";
      return false;
    }
    interp::RefVec externs;
    for (size_t i = 0; i < imports.size(); ++i) {
      const interp::ImportType& t = imports[i].type;
      if (t.type->kind != wabt::ExternalKind::Func) {
        *error = "unsupported import " + t.module + "." + t.name;
        return false;
      }
      const auto& ft = *wabt::cast<interp::FuncType>(t.type.get());
      if (i >= guest) {
        externs.push_back(Check(ft).ref());
        continue;
      }
      if (!opts.imports[i]) {
        *error = "unknown import " + t.module + "." + t.name;
        return false;
      }
      externs.push_back(Host(ft, opts.imports[i]).ref());
    }
    interp::Module::Ptr mod = interp::Module::New(store, mrep.desc);
    interp::Trap::Ptr trap;
    // A module's start function runs in here, so failure may bring a trap with its message.
    instance = interp::Instance::Instantiate(store, mod.ref(), externs, &trap);
    if (!instance) {
      *error = trap ? trap->message() : "instantiation failed";
      return false;
    }
    if (interp::Memory* m = FirstMemory(store, instance.get())) {
      memory = std::make_unique<InterpMemory>(m);
    }
    return true;
  }

  // The interrupt check runs at every function entry and loop header, so it
  // skips the argument and memory plumbing of other host functions.
  interp::HostFunc::Ptr Check(const interp::FuncType& type) {
    return interp::HostFunc::New(
        store, type,
        [this](interp::Thread&, const interp::Values&, interp::Values&, interp::Trap::Ptr* trap) {
          // An empty callback means no interruption. The trap unwinds the guest, and Call returns
          // its message as the error.
          if (opts.interrupted && opts.interrupted()) {
            *trap = interp::Trap::New(store, kInterruptedTrap);
            return wabt::Result::Error;
          }
          return wabt::Result::Ok;
        });
  }

  interp::Func::Ptr FindFunc(const std::string& name) {
    const auto& exports = module->rep().desc.exports;
    for (size_t i = 0; i < exports.size(); ++i) {
      // The descriptor's exports and the instance's share one order, so i serves both. The kind
      // test keeps UnsafeGet from being asked for a function where the export is something else.
      if (exports[i].type.name == name && exports[i].type.type->kind == wabt::ExternalKind::Func) {
        return store.UnsafeGet<interp::Func>(instance->exports()[i]);
      }
    }
    return {};
  }
};

Instance::Instance(std::unique_ptr<Rep> rep) : rep_(std::move(rep)) {}
Instance::~Instance() = default;

std::unique_ptr<Instance> Instance::New(std::shared_ptr<const Module> module, InstanceOptions opts,
                                        std::string* error) {
  auto rep = std::make_unique<Rep>();
  rep->module = std::move(module);
  rep->opts = std::move(opts);
  try {
    if (!rep->Instantiate(error)) return nullptr;
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
  return std::make_unique<Instance>(std::move(rep));
}

// sig is cleared and filled only on a match; on false it keeps what it held.
bool Instance::ExportedFunc(const std::string& name, FuncSig* sig) const {
  for (const interp::ExportDesc& e : rep_->module->rep().desc.exports) {
    if (e.type.name != name || e.type.type->kind != wabt::ExternalKind::Func) continue;
    const auto& ft = *wabt::cast<interp::FuncType>(e.type.type.get());
    sig->params.clear();
    sig->results.clear();
    for (wabt::Type p : ft.params) sig->params.push_back(FromWabt(p));
    for (wabt::Type r : ft.results) sig->results.push_back(FromWabt(r));
    return true;
  }
  return false;
}

// results is cleared only after the call has succeeded, so a trap leaves it as it was. Each
// argument is read by its parameter's type, not checked against it.
bool Instance::Call(const std::string& name, const std::vector<uint64_t>& args,
                    std::vector<uint64_t>* results, std::string* error) {
  try {
    interp::Func::Ptr fn = rep_->FindFunc(name);
    if (!fn) {
      *error = "function " + name + " not exported";
      return false;
    }
    const interp::FuncType& type = fn->type();
    if (args.size() != type.params.size()) {
      *error = "function " + name + " takes " + std::to_string(type.params.size()) +
               " arguments, got " + std::to_string(args.size());
      return false;
    }
    interp::Values params;
    for (size_t i = 0; i < args.size(); ++i) params.push_back(FromRaw(args[i], type.params[i]));
    interp::Values out;
    interp::Trap::Ptr trap;
    if (wabt::Failed(fn->Call(rep_->store, params, out, &trap))) {
      *error = trap ? trap->message() : "call failed";
      return false;
    }
    results->clear();
    for (size_t i = 0; i < out.size(); ++i) results->push_back(ToRaw(out[i], type.results[i]));
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

// Null when the module has no memory; otherwise owned by the instance and gone with it.
Memory* Instance::memory() { return rep_->memory.get(); }

}  // namespace talven::wasm
