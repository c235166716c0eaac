// The engine on the test modules: instrumented code answers as the original
// does, the interrupt check stops calls and start sections, limits are
// capped, and what a plug-in may not have is refused at compile time.
#include "pkg/wasm/wasm.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace talven::wasm {
namespace {

// Opens in binary mode so that no byte is translated. A file that cannot be opened yields an empty
// string rather than a failure here, so a missing fixture only shows when the module is compiled.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(TALVEN_WASM_FIXTURES) + "/" + name + ".wasm", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::shared_ptr<const Module> Compile(const std::string& bytes, CompileOptions opts = {},
                                      std::string* error = nullptr) {
  // Callers that pass no error pointer still hand Module::Compile a real string to write to.
  std::string ignored;
  return Module::Compile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), opts,
                         error ? error : &ignored);
}

// A host function that answers 0 (sched_yield's "success").
HostFunc Zero() {
  // The emptiness test lets the same function stand in for an import that declares no result.
  return [](Memory*, const std::vector<uint64_t>&, std::vector<uint64_t>* out, std::string*) {
    if (!out->empty()) (*out)[0] = 0;
    return true;
  };
}

// Calls "run" of an instance and reads the length-prefixed output.
std::string RunOutput(Instance& inst) {
  // The guest returns one value, the address of a 4-byte length with the bytes right after it: for
  // an address of 100 the length is at 100 and the data starts at 104. EXPECT is used throughout
  // because gtest's ASSERT macros cannot appear in a function that returns a value.
  std::vector<uint64_t> res;
  std::string err;
  EXPECT_TRUE(inst.Call("run", {0, 0}, &res, &err)) << err;
  if (res.size() != 1) return "";
  uint32_t len = 0;
  EXPECT_TRUE(inst.memory()->Read(res[0], &len, 4));
  std::string out(len, '\0');
  EXPECT_TRUE(inst.memory()->Read(res[0] + 4, out.data(), len));
  return out;
}

TEST(WasmTest, InstrumentedModuleAnswersAsTheOriginal) {
  std::string bytes = Fixture("indirect");
  int checks = 0;
  std::string outputs[2];
  // The plain module runs first because checks is shared by both passes: it must still be 0 after
  // the first, so the count above 0 after the loop can only come from the instrumented one.
  for (bool instrument : {false, true}) {
    auto mod = Compile(bytes, {.instrument = instrument});
    ASSERT_TRUE(mod);
    // Holds in both passes, so the added interrupt check must not show up among the guest's
    // imports.
    ASSERT_EQ(mod->imports().size(), 1u);
    EXPECT_EQ(mod->imports()[0].name, "sched_yield");
    // The comma expression counts the poll and then yields false, so the guest is never stopped.
    InstanceOptions o{{Zero()}, [&] { return ++checks, false; }};
    std::string err;
    auto inst = Instance::New(mod, o, &err);
    ASSERT_TRUE(inst) << err;
    outputs[instrument] = RunOutput(*inst);
    // Exports keep naming the right functions, the imported one included.
    std::vector<uint64_t> res;
    ASSERT_TRUE(inst->Call("double", {4}, &res, &err)) << err;
    EXPECT_EQ(res, std::vector<uint64_t>{8});
    ASSERT_TRUE(inst->Call("yield", {}, &res, &err)) << err;
    EXPECT_EQ(res, std::vector<uint64_t>{0});
    if (!instrument) {
      EXPECT_EQ(checks, 0);
    }
  }
  EXPECT_GT(checks, 0);
  // Compared as 20 raw bytes, five 32-bit values in the host's byte order, which has to be
  // little-endian like wasm memory.
  uint32_t want[] = {10, 25, 7, 36, 42};
  EXPECT_EQ(outputs[0], std::string(reinterpret_cast<char*>(want), sizeof want));
  EXPECT_EQ(outputs[1], outputs[0]);
}

TEST(WasmTest, InterruptStopsCallsAndStartSections) {
  std::atomic<int> polls{0};
  // Polls 1 to 1000 let the guest go on and poll 1001 stops it. The counter is captured by
  // reference, so setting polls to 0 gives the next guest a full allowance; without that, its
  // first poll would already stop it.
  auto stop_soon = [&] { return ++polls > 1000; };
  std::string err;

  auto spin = Compile(Fixture("spin"));
  auto inst = Instance::New(spin, {{}, stop_soon}, &err);
  ASSERT_TRUE(inst) << err;
  std::vector<uint64_t> res;
  EXPECT_FALSE(inst->Call("run", {0, 0}, &res, &err));
  EXPECT_EQ(err, kInterruptedTrap);

  polls = 0;
  EXPECT_FALSE(Instance::New(Compile(Fixture("spin_start")), {{}, stop_soon}, &err));
  EXPECT_EQ(err, kInterruptedTrap);

  // Recursion is checked at every function entry.
  polls = 0;
  auto cpu = Instance::New(Compile(Fixture("cpu")), {{}, stop_soon}, &err);
  ASSERT_TRUE(cpu);
  // The argument is large enough that the recursion passes 1000 function entries long before it
  // could finish.
  EXPECT_FALSE(cpu->Call("fib", {40}, &res, &err));
  EXPECT_EQ(err, kInterruptedTrap);
}

TEST(WasmTest, LimitsAndRefusals) {
  std::string err;
  // A maximum is imposed: echo grows its memory for a large input.
  auto echo = Compile(Fixture("echo"), {.max_memory_pages = 2});
  ASSERT_TRUE(echo);
  // The module carries interrupt checks, yet a null test must be accepted and leave the guest
  // running.
  auto inst = Instance::New(echo, {{}, nullptr}, &err);
  ASSERT_TRUE(inst) << err;
  std::vector<uint64_t> res;
  // 200000 bytes do not fit in two pages (131072 bytes), so the memory cannot grow that far. The
  // call itself must still return without a trap.
  ASSERT_TRUE(inst->Call("alloc", {200000}, &res, &err)) << err;
  EXPECT_LE(inst->memory()->Size(), 2u * 65536);
  char byte = 0;
  // Pins the edge of the range check: with 131072 bytes, offset 131071 is the last that can be
  // read and 131072 is already outside.
  EXPECT_FALSE(inst->memory()->Read(inst->memory()->Size(), &byte, 1));
  EXPECT_TRUE(inst->memory()->Read(inst->memory()->Size() - 1, &byte, 1));

  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {Fixture("big_output"), "memory minimum of 17 exceeds the limit of 2"},
      {Fixture("impmem"), "imported memory env.memory is not supported"},
      {"\0asm\1\0\0\0\x0b", "unable to read"},
      {"not a module", "magic"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Compile(c.bytes, {.max_memory_pages = 2}, &err));
    // Matches only a part of the message, so wording around it may change.
    EXPECT_THAT(err, ::testing::HasSubstr(c.error));
  }
}

TEST(WasmTest, HostFunctionsSeeMemoryAndCanTrap) {
  auto mod = Compile(Fixture("logger"));
  ASSERT_TRUE(mod);
  std::vector<std::string> seen;
  HostFunc log = [&](Memory* m, const std::vector<uint64_t>& a, std::vector<uint64_t>*,
                     std::string* trap) {
    std::string s(a[1], '\0');
    if (!m->Read(a[0], s.data(), a[1])) {
      *trap = "out of range";
      return false;
    }
    // Reached only after a successful read, so seen lists just the calls whose range was inside
    // the memory.
    seen.push_back(s);
    return true;
  };
  std::string err;
  auto inst = Instance::New(mod, {{log}, nullptr}, &err);
  ASSERT_TRUE(inst) << err;
  ASSERT_TRUE(inst->memory()->Write(1024, "hi", 2));
  std::vector<uint64_t> res;
  // One run has to call log at least twice: once with the valid range, which records "hi", and
  // once with a range outside the memory, whose trap message must come back unchanged as the
  // error.
  EXPECT_FALSE(inst->Call("run", {1024, 2}, &res, &err));
  EXPECT_EQ(err, "out of range");
  EXPECT_EQ(seen, std::vector<std::string>{"hi"});
  // A missing host function refuses the instance.
  EXPECT_FALSE(Instance::New(mod, {{nullptr}, nullptr}, &err));
  // An empty function in the list counts as missing even though the number of entries is right,
  // and the message names the import as module.name.
  EXPECT_EQ(err, "unknown import env.log");
}

}  // namespace
}  // namespace talven::wasm
