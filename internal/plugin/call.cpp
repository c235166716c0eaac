// Runtime::Call: policy, look-up, one instance under the call's deadline,
// input in, entry point, output out.
#include "internal/plugin/host.h"
#include "internal/plugin/runtime.h"
#include "pkg/base/text.h"

namespace talven::plugin {

namespace {

// Calls an export that returns one i32 (or nothing); the step's error
// carries the guest's exit or interruption.
Result<std::optional<uint32_t>> CallExport(wasm::Instance& inst, CallHost& host,
                                           const std::string& name,
                                           const std::vector<uint64_t>& args) {
  // Success has two shapes here: an empty optional when the export returned nothing, and the low
  // 32 bits of its first result otherwise. Callers test the Result for a trap first and the
  // optional second.
  std::vector<uint64_t> res;
  std::string error;
  if (!inst.Call(name, args, &res, &error)) return Fail(host.TrapError(error));
  if (res.empty()) return std::optional<uint32_t>();
  return std::optional<uint32_t>(static_cast<uint32_t>(res[0]));
}

// Asks the guest's own alloc for input.size() bytes and copies the input there, so the guest
// decides where the block lies. The later entry point call gets the same address and length.
Result<uint32_t> WriteInput(wasm::Instance& inst, CallHost& host, std::string_view input) {
  wasm::FuncSig sig;
  if (!inst.ExportedFunc("alloc", &sig)) return Fail(ErrNoAlloc);
  auto ptr = CallExport(inst, host, "alloc", {input.size()});
  if (!ptr) return Fail(ptr.error().Wrap("plugin: alloc"));
  // This tests for an absent result, not for address 0, which goes on to the write like any other
  // address.
  if (!*ptr) return Fail("plugin: alloc returned no pointer");
  if (inst.memory() == nullptr) return Fail("plugin: module has no linear memory");
  if (!inst.memory()->Write(**ptr, input.data(), input.size())) return Fail(ErrMemoryWrite);
  return **ptr;
}

// The output is a 4-byte length followed by that many bytes. With ptr 1024 and length 5, the
// length is read at 1024 and the data from 1028 to 1032.
Result<std::string> ReadOutput(wasm::Instance& inst, uint32_t ptr) {
  wasm::Memory* mem = inst.memory();
  uint32_t len = 0;
  if (mem == nullptr || !mem->Read(ptr, &len, 4)) return Fail(ErrOutputLength);
  // Checked before the string is allocated, so the guest's length cannot size a larger buffer.
  if (len > kMaxOutputBytes) return Fail(ErrOutputTooLarge);
  std::string out(len, '\0');
  // Widened to 64 bits because ptr + 4 could wrap: 0xFFFFFFFF becomes 0x100000003, not 3.
  if (!mem->Read(static_cast<uint64_t>(ptr) + 4, out.data(), len)) return Fail(ErrOutputData);
  return out;
}

}  // namespace

Result<std::string> Runtime::Call(const Context& ctx, std::string_view name,
                                  std::string_view entrypoint, std::string_view input) {
  if (pol_ == nullptr) {
    return Fail(Errorf("plugin: {} denied: policy checker not configured (fail-closed)", name));
  }
  policy::Decision d = pol_->Check(ctx, policy::Action{.kind = std::string(policy::kPluginCall),
                                                       .target = std::string(name),
                                                       .risk = policy::kRiskLow});
  if (!d.allowed) {
    return Fail(Errorf("plugin: {} denied by policy: {} (rule: {})", name, d.reason, d.rule));
  }
  std::shared_ptr<Entry> e;
  {
    ReaderLock lk(mu_);
    auto it = plugins_.find(std::string(name));
    if (it == plugins_.end()) return Fail(Errorf("plugin: {} not loaded", name));
    e = it->second;
    // Enter must come before the lock is released. Admit takes an entry out of plugins_ under the
    // exclusive lock and calls CloseWhenIdle afterwards, so a call that found the entry has
    // already entered it by then.
    e->Enter();
  }
  Context call_ctx = ctx;
  CancelFunc cancel = [] {};
  if (cfg_.execution_timeout > Duration::zero()) {
    std::tie(call_ctx, cancel) = Context::WithTimeout(ctx, cfg_.execution_timeout);
  }
  auto out = Invoke(call_ctx, *e, entrypoint, input);
  cancel();
  // Invoke hands failures back in out, so Leave also runs for a failed call. A return added
  // between Enter and here would have to call Leave too.
  e->Leave();
  return out;
}

Result<std::string> Runtime::Invoke(const Context& ctx, const Entry& e, std::string_view entrypoint,
                                    std::string_view input) {
  const std::string& name = e.info.name;
  std::string entry(entrypoint);
  // Declared before inst and so destroyed after it: the imports and the interrupt test refer to
  // this object.
  CallHost host(ctx, LogAllowed(), log_);
  auto fail_instantiate = [&](const Error& cause) {
    return Fail(cause.Wrap(fmt::format("plugin: instantiate {}", name)));
  };
  auto imports = host.Imports(e.module->imports());
  if (!imports) return fail_instantiate(imports.error());
  std::string error;
  auto inst = wasm::Instance::New(
      e.module, {std::move(*imports), [&] { return host.Interrupted(); }}, &error);
  if (!inst) return fail_instantiate(host.TrapError(error));
  wasm::FuncSig sig;
  if (inst->ExportedFunc("_start", &sig)) {
    // A command's own exit with 0 ends its start-up normally.
    auto st = CallExport(*inst, host, "_start", {});
    // Taking the code also clears it, or TrapError would blame a later trap in alloc or the entry
    // point on this exit. Exit 0 goes on; exit 3, or a trap with no exit at all, fails the
    // start-up.
    std::optional<int32_t> code = host.TakeExit();
    if (!st && code != 0) return fail_instantiate(st.error());
  }

  if (!inst->ExportedFunc(entry, &sig)) {
    return Fail(Errorf("plugin: entrypoint {} not found in {}", text::Quote(entry), name));
  }
  auto ptr = WriteInput(*inst, host, input);
  if (!ptr) return Fail(ptr.error().Wrap("plugin: write input"));
  auto res = CallExport(*inst, host, entry, {*ptr, input.size()});
  if (!res) {
    return Fail(res.error().Wrap(fmt::format("plugin: call {}.{}", name, entry)));
  }
  if (!*res) return std::string();
  auto out = ReadOutput(*inst, **res);
  if (!out) return Fail(out.error().Wrap("plugin: read output"));
  return out;
}

}  // namespace talven::plugin
