// The skill, market and MCP routes of the gateway served in process over
// loopback HTTP (authentication off; the limiter is raised out of the way):
// - BM_SkillUpload20MiB: POST /api/v1/skills of a 20 MiB ZIP package (ten
//   stored 2 MiB resources), removed again outside the timing.
// - BM_MarketPackageInstall17MiB: POST /api/v1/skills/market/install of an
//   item whose 17 MiB package comes from a local market peer (signature and
//   SHA-256 checked), removed again outside the timing.
//   Both report "peak_kib" over "rss_kib": the process's peak resident size
//   during the iteration (reset through /proc/self/clear_refs) and the
//   resident size before it.
// - BM_MCPStartToToolsRegistered: POST /api/v1/mcp/servers/{name}/start of the
//   stdio test server, which answers after the synchronous bridge pass; the
//   server is stopped outside the timing.
// - BM_SkillList500: GET /api/v1/skills over 500 installed skills.
// - BM_MarketListing200: GET /api/v1/skills/market of 200 signed items.
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <thread>

#include "bench/memory_probe.h"
#include "internal/doctext/testing/zip_writer.h"
#include "internal/gateway/server.h"
#include "internal/mcp/manager.h"
#include "internal/mcpbridge/bridge.h"
#include "internal/policy/config.h"
#include "internal/policy/engine.h"
#include "internal/skill/registry.h"
#include "internal/testutil/http_peer.h"
#include "internal/testutil/log_capture.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/httpclient/client.h"
#include "pkg/logger/logger.h"

namespace talven {
namespace {

// Drives a gateway in this process over HTTP through one shared fixture that also holds the skill
// registry, the MCP manager and a market peer. Setup turns generated packages and signed
// definitions into the peer's answers, then hands the registry, the manager and the peer's URL and
// key to the gateway. Each benchmark sends requests through Fixture::Do and treats any status but
// 200 as an error. As state outlives an iteration, the install and start benchmarks undo their
// work outside the timing, while the list benchmark leaves its skills installed.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// A skill package just under `target` bytes: SKILL.md and stored random
// resources of at most 2 MiB each (the per-member limit).
std::string Package(const std::string& name, size_t target) {
  std::vector<doctext::testing::ZipFile> files = {
      {name + "/SKILL.md", "---\nname: " + name + "\ndescription: big\n---\nbody"}};
  // With 2,093,056 bytes per member, a 17 MiB target takes eight full members (16,744,448 bytes)
  // and a ninth that fills most of the remaining 1,081,344.
  const size_t member = (2 << 20) - 4096;
  for (unsigned i = 0;; ++i) {
    std::string zip = doctext::testing::MakeZip(files);
    // The archive is rebuilt on every pass to learn its exact size. 1024 bytes are held back for
    // the next entry's headers, and the comparison keeps the unsigned subtraction from wrapping
    // once the target is near.
    size_t room = target > zip.size() + 1024 ? target - zip.size() - 1024 : 0;
    // Stops within 5120 bytes of the target: the 1024 held back plus a remainder too small for
    // another member.
    if (room < 4096) return zip;
    // The index doubles as the seed, so resources differ from each other but are the same on every
    // run.
    files.push_back({name + "/references/r" + std::to_string(i) + ".bin",
                     RandomBytes(std::min(room, member), i), true});
  }
}

// The digest is published as package_sha256, so it must be taken over the same bytes the peer
// serves under /pkg.
std::string Sha256Hex(std::string_view data) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hex::Encode(sum, sizeof sum);
}

struct Fixture {
  Fixture() {
    logger::Init(logger::kError, std::make_shared<testutil::Discard>());
    // The keys must exist before the listing is built: Sign uses sk for every item, and the
    // gateway receives pk as its verify key.
    crypto_sign_keypair(pk, sk);
    registry = std::move(*skill::NewRegistry(dir.Join("skills")));
    auto pc = policy::ParseConfig(R"({"version":1,"exec":{"sandbox":{"mode":"off"}}})");
    engine = std::make_unique<policy::Engine>(*pc);
    mgr = mcp::NewManager(logger::Get(), engine.get());
    (void)mgr->LoadRegistry(dir.path());
    (void)mgr->Add(Context::Background(),
                   mcp::ServerConfig{.name = "fake", .command = TALVEN_MCP_FAKE});
    provider = mcpbridge::ProviderOf(mgr.get());
    // The callback reads tools and provider each time the worker runs, so both must outlive the
    // worker.
    worker = std::make_unique<mcpbridge::Worker>(
        [this](const Context& c) { return mcpbridge::Bridge(c, &tools, provider.get()); });

    // The package names are also the skill names that the benchmarks put in their DELETE paths.
    upload = Package("upload", 20 << 20);      // the upload cap
    market_pkg = Package("market", 17 << 20);  // the package cap
    std::string items = "[";
    for (int i = 0; i < 200; ++i) {
      std::string def =
          R"({"name":"m)" + std::to_string(i) + R"(","description":"d","content":"c"})";
      // Item 0 alone points to a package by URL and hash; the other 199 carry their content
      // inline.
      if (i == 0) {
        def = R"({"name":"market","package_url":"/pkg","package_sha256":")" +
              Sha256Hex(market_pkg) + "\"}";
      }
      json::Object it{{"id", i},           {"name", i == 0 ? "market" : "m" + std::to_string(i)},
                      {"version", "1"},    {"author", "a"},
                      {"category", "c"},   {"tags", {"x", "y"}},
                      {"icon", "/i.png"},  {"description", "an item of the market"},
                      {"definition", "@"}, {"signature", Sign(def)}};
      std::string text = json::Marshal(it);
      // The signature covers the exact text of def, so that text is spliced in raw over the
      // placeholder, quotes included (3 characters), rather than marshalled again, which could
      // change its bytes. "definition":"@" thus becomes "definition":{"name":"m1",...}.
      text.replace(text.find("\"@\""), 3, def);
      items += (i ? "," : "") + text;
    }
    listing = R"({"items":)" + items + "]}";
    // Every path other than /pkg gets the listing. The handler reads market_pkg and listing
    // through this, so neither may change once requests arrive.
    market.SetHandler([this](const testutil::PeerRequest& r) {
      if (r.path == "/pkg") return testutil::PeerResponse::Text(200, market_pkg);
      return testutil::PeerResponse::JSON(200, listing);
    });

    gateway::Config cfg;
    cfg.addr = "127.0.0.1:0";
    cfg.auth_disabled = true;
    cfg.skill_reg = registry.get();
    cfg.mcp_mgr = mgr.get();
    cfg.bridge_mcp_tools = [this](const Context& c) { return worker->Run(c); };
    cfg.market_url = market.URL();
    cfg.market_verify_key_hex = hex::Encode(pk, sizeof pk);
    cfg.rate_limit_per_second = 1e9;
    cfg.rate_limit_burst = 1 << 30;
    server = std::move(*gateway::New(cfg));
    (void)server->Listen();
    // Port 0 leaves the choice of port to the system, so the address can be read only after
    // Listen.
    base = "http://" + server->Addr();
    serving = std::thread([this] { (void)server->Start(); });
  }
  // The gateway stops first because its requests use the worker, the manager and the market peer.
  // Shutdown must come before the join, as the serving thread stays in Start until then.
  ~Fixture() {
    client.reset();
    (void)server->Shutdown(Context::Background());
    serving.join();
    worker->Close();
    mgr->StopAll();
    market.Stop();
  }
  // Returns a detached Ed25519 signature as hex: 64 bytes become 128 characters. The length output
  // is null because the size is fixed.
  std::string Sign(const std::string& msg) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                         msg.size(), sk);
    return hex::Encode(sig, sizeof sig);
  }
  // A failed request comes back as a default-constructed Response, so callers judge by status and
  // body alone. The body is taken by value: passing f.upload copies the whole package, and that
  // copy falls inside the timing and the measured peak.
  httpclient::Response Do(const std::string& method, const std::string& path,
                          std::string body = "") {
    httpclient::Request req{.method = method, .url = base + path};
    req.body = std::move(body);
    req.direct = true;
    auto r = client->Do(Context::Background(), req);
    return r ? *r : httpclient::Response{};
  }

  // The agent's tool table as the bridge sees it.
  struct Tools : mcpbridge::ToolRegistrar {
    // Only the name is kept; the description and function are dropped. Registering a name twice
    // leaves one entry, which the start benchmark's count relies on.
    void RegisterToolWithHint(std::string name, std::string, agent::ToolFunc) override {
      std::lock_guard g(mu);
      names.insert(std::move(name));
    }
    std::vector<std::string> ToolNames() override {
      std::lock_guard g(mu);
      return {names.begin(), names.end()};
    }
    void UnregisterTool(std::string_view name) override {
      std::lock_guard g(mu);
      names.erase(std::string(name));
    }
    std::mutex mu;
    std::set<std::string> names;
  };

  testutil::TempDir dir;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  std::unique_ptr<skill::Registry> registry;
  std::unique_ptr<policy::Engine> engine;
  std::unique_ptr<mcp::Manager> mgr;
  std::unique_ptr<mcpbridge::MCPProvider> provider;
  Tools tools;
  // Declared after tools and provider so that it is destroyed before them.
  std::unique_ptr<mcpbridge::Worker> worker;
  std::string upload, market_pkg, listing;
  testutil::HttpPeer market;
  std::unique_ptr<gateway::Server> server;
  std::thread serving;
  std::string base;
  std::unique_ptr<httpclient::Client> client = std::make_unique<httpclient::Client>();
};

// Built on the first call, which each benchmark makes ahead of its timed loop, so setup is not
// measured.
Fixture& F() {
  static Fixture* f = new Fixture();  // lives to the end of the process
  return *f;
}

void ReportMemory(benchmark::State& state, int64_t rss, int64_t peak) {
  state.counters["rss_kib"] = static_cast<double>(rss);
  state.counters["peak_kib"] = static_cast<double>(peak);
}

void BM_SkillUpload20MiB(benchmark::State& state) {
  Fixture& f = F();
  // rss ends up as the last iteration's reading, while peak is the largest over all iterations.
  int64_t rss = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rss = bench::ProcStatus("VmRSS");
    bench::ResetPeakRss();
    state.ResumeTiming();
    auto r = f.Do("POST", "/api/v1/skills", f.upload);
    state.PauseTiming();
    // Read before the DELETE, so that the removal cannot raise the reported peak.
    peak = std::max(peak, bench::ProcStatus("VmHWM"));
    if (r.status != 200) state.SkipWithError(("install: " + r.body).c_str());
    // Without the removal the next iteration would find the skill already installed.
    f.Do("DELETE", "/api/v1/skills/upload");
    state.ResumeTiming();
  }
  ReportMemory(state, rss, peak);
  state.counters["upload_bytes"] = static_cast<double>(f.upload.size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.upload.size()));
}
// Real time is used because the server works on other threads, whose CPU time the default measure
// leaves out.
BENCHMARK(BM_SkillUpload20MiB)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_MarketPackageInstall17MiB(benchmark::State& state) {
  Fixture& f = F();
  int64_t rss = 0, peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rss = bench::ProcStatus("VmRSS");
    // The market peer runs in this process too, so the memory it needs to serve the package counts
    // towards the peak.
    bench::ResetPeakRss();
    state.ResumeTiming();
    auto r = f.Do("POST", "/api/v1/skills/market/install", R"({"name":"market"})");
    state.PauseTiming();
    peak = std::max(peak, bench::ProcStatus("VmHWM"));
    if (r.status != 200) state.SkipWithError(("install: " + r.body).c_str());
    f.Do("DELETE", "/api/v1/skills/market");
    state.ResumeTiming();
  }
  ReportMemory(state, rss, peak);
  state.counters["package_bytes"] = static_cast<double>(f.market_pkg.size());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.market_pkg.size()));
}
BENCHMARK(BM_MarketPackageInstall17MiB)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

void BM_MCPStartToToolsRegistered(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto r = f.Do("POST", "/api/v1/mcp/servers/fake/start");
    state.PauseTiming();
    // No polling is needed, since the tools are registered before the answer is sent. The test
    // server is expected to add exactly one name.
    if (r.status != 200 || f.tools.ToolNames().size() != 1) {
      state.SkipWithError(("start: " + r.body).c_str());
    }
    (void)f.mgr->StopServer("fake");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MCPStartToToolsRegistered)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SkillList500(benchmark::State& state) {
  Fixture& f = F();
  // The library may call this function several times while it settles on an iteration count; later
  // calls find 500 skills and install nothing. Numbering from the current count gives each new
  // skill its own name, such as s0 in an empty registry.
  while (f.registry->ListInfo().size() < 500) {
    size_t i = f.registry->ListInfo().size();
    (void)f.registry->Install(R"({"name":"s)" + std::to_string(i) +
                              R"(","description":"skill number )" + std::to_string(i) +
                              R"(","version":"1.0","tags":["a","b"],"content":"c"})");
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = f.Do("GET", "/api/v1/skills");
    bytes = r.body.size();
    if (r.status != 200) state.SkipWithError("list");
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SkillList500)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_MarketListing200(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    auto r = f.Do("GET", "/api/v1/skills/market");
    if (r.status != 200) state.SkipWithError(("listing: " + r.body).c_str());
  }
}
BENCHMARK(BM_MarketListing200)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace talven

BENCHMARK_MAIN();
