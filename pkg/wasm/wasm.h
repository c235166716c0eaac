// A small WebAssembly engine over wabt's interpreter: compile a module once
// (validated, instrumented, limits capped), then instantiate it per use in a
// store of its own, call its exports with 64-bit values and read or write its
// linear memory with range checks.
//
// Every function entry and loop header of a compiled module calls an
// interrupt check, so a guest that runs too long is stopped as soon as the
// instance's `interrupted` test says so, during instantiation (start section)
// as well as during calls. Host functions may block only as long as their own
// caller allows.
//
// This header is plain C++17: wabt's own headers only compile in that mode, so
// they stay inside this library's sources. A Module is immutable and may be
// shared by any number of threads; an Instance belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talven::wasm {

enum class ValueType { kI32, kI64, kF32, kF64, kOther };

struct FuncSig {
  std::vector<ValueType> params;
  std::vector<ValueType> results;
};
bool operator==(const FuncSig& a, const FuncSig& b);

enum class ExternKind { kFunc, kTable, kMemory, kGlobal, kTag };

// One import a guest declares.
struct Import {
  std::string module;
  std::string name;
  ExternKind kind = ExternKind::kFunc;
  FuncSig sig;  // functions only
};

struct CompileOptions {
  // Most 64 KiB pages a memory may reach; 0 keeps the module's own limit.
  uint32_t max_memory_pages = 0;
  // Most elements a table may reach; 0 keeps the module's own limit.
  uint32_t max_table_elements = 0;
  // Adds the interrupt checks (benchmarks compare against a module without).
  bool instrument = true;
};

class Module {
 public:
  struct Rep;  // wabt's compiled form, private to the library
  explicit Module(std::unique_ptr<Rep> rep);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Decodes, validates and prepares a binary module. Null with *error set
  // when it is malformed, invalid, imports a memory or asks for more than the
  // limits allow.
  static std::shared_ptr<const Module> Compile(const uint8_t* data, size_t size,
                                               const CompileOptions& opts, std::string* error);

  // The guest's own imports, in declaration order.
  const std::vector<Import>& imports() const;
  const Rep& rep() const { return *rep_; }

 private:
  std::unique_ptr<Rep> rep_;
};

// The linear memory of one instance, seen through range checks.
class Memory {
 public:
  virtual ~Memory() = default;
  virtual uint64_t Size() const = 0;
  // False (nothing copied) when [offset, offset+n) is not inside the memory.
  virtual bool Read(uint64_t offset, void* out, uint64_t n) const = 0;
  virtual bool Write(uint64_t offset, const void* data, uint64_t n) = 0;
};

// A host function: reads args (raw 64-bit, one per parameter), fills results
// (one per declared result). Returning false stops the guest with a trap
// whose message is *trap. `memory` is the calling instance's memory, or null
// when it has none.
using HostFunc = std::function<bool(Memory* memory, const std::vector<uint64_t>& args,
                                    std::vector<uint64_t>* results, std::string* trap)>;

struct InstanceOptions {
  // One per entry of Module::imports(), in order; only functions can be
  // provided, so a module importing anything else cannot be instantiated.
  std::vector<HostFunc> imports;
  // Polled at every function entry and loop header; true stops the guest
  // with the trap message "interrupted".
  std::function<bool()> interrupted;
};

inline constexpr const char* kInterruptedTrap = "interrupted";

class Instance {
 public:
  struct Rep;
  explicit Instance(std::unique_ptr<Rep> rep);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Instantiates the module in a fresh store, running its start section.
  // Null with *error set on a missing import or a trap.
  static std::unique_ptr<Instance> New(std::shared_ptr<const Module> module, InstanceOptions opts,
                                       std::string* error);

  // The signature of an exported function; false when there is none.
  bool ExportedFunc(const std::string& name, FuncSig* sig) const;
  // Calls an exported function. False with *error set on a trap (its
  // message) or a wrong argument count.
  bool Call(const std::string& name, const std::vector<uint64_t>& args,
            std::vector<uint64_t>* results, std::string* error);
  // The instance's first memory; null when it has none.
  Memory* memory();

 private:
  std::unique_ptr<Rep> rep_;
};

}  // namespace talven::wasm
