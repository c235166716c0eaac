// Hot paths of long-term memory: the brute-force vector search (AVX2 and
// portable), cross-source recall end to end over a realistic store, and one
// session persist.
#include <benchmark/benchmark.h>

#include <map>
#include <random>

#include "internal/jsonl/jsonl.h"
#include "internal/memory/docs/doc_store.h"
#include "internal/memory/docs/note_store.h"
#include "internal/memory/episodic/episodic.h"
#include "internal/memory/recall.h"
#include "internal/memory/retrieval_terms.h"
#include "internal/memory/vectors/vector_index.h"
#include "internal/memory/vectors/vector_kernel.h"
#include "internal/memory/vectors/vector_store.h"
#include "internal/memory/vectors/vector_table.h"
#include "internal/memory/working/working_memory.h"
#include "internal/testutil/tempdir.h"
#include "pkg/base/os.h"

namespace talven::memory {
namespace {

std::shared_ptr<logger::Logger> Quiet() {
  return std::make_shared<logger::Logger>(logger::kError, logger::Stderr());
}

// Components are drawn independently from a normal distribution, so every direction is equally
// likely. The length is left as it falls, about sqrt(dim) or 32 for 1024; a caller that needs unit
// length normalises the result itself.
std::vector<float> RandomVec(std::mt19937& rng, size_t dim) {
  std::normal_distribution<float> d;
  std::vector<float> v(dim);
  for (float& x : v) x = d(rng);
  return v;
}

// One store per shape, kept for the whole run. The database lives in memory;
// a search scans the store's 8-bit mirror (one byte a component) and rescores
// its few candidates from the database.
VectorStore& StoreOf(size_t rows, size_t dim) {
  // Keyed by shape, so the AVX2 and portable runs of one shape search the same rows and the slow
  // fill is paid once. Stores already built stay in memory until the process exits.
  static std::map<std::pair<size_t, size_t>, std::unique_ptr<VectorStore>> stores;
  auto& s = stores[{rows, dim}];
  if (!s) {
    s = std::move(*OpenVectorStore(":memory:", Quiet()));
    // The seed depends on the shape alone: 10,000 x 1024 gives 311,024. A shape therefore holds
    // the same vectors in every run, and the four shapes used here get different seeds.
    std::mt19937 rng(static_cast<unsigned>(rows * 31 + dim));
    for (size_t i = 0; i < rows; ++i) {
      (void)s->Upsert("note:" + std::to_string(i), "embed", "h", RandomVec(rng, dim));
    }
  }
  return *s;
}

void BM_VectorSearch(benchmark::State& state) {
  const size_t rows = static_cast<size_t>(state.range(0));
  const size_t dim = static_cast<size_t>(state.range(1));
  const bool portable = state.range(2) != 0;
  VectorStore& s = StoreOf(rows, dim);
  std::mt19937 rng(5);
  std::vector<float> q = RandomVec(rng, dim);
  NormalizeVec(&q);
  // The switch belongs to no store, so it has to be reset after the loop or later benchmarks would
  // inherit the portable kernel.
  DotForcePortable(portable);
  for (auto _ : state) benchmark::DoNotOptimize(s.Search("embed", q, 50));
  DotForcePortable(false);
  // Counts one byte per component of the mirror scan, 10.24 MB a query at 10,000 x 1024; the
  // floats read for rescoring are left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * rows * dim));
  state.SetLabel(portable ? "portable" : (DotUsesAvX2() ? "avx2" : "portable (no avx2)"));
}
BENCHMARK(BM_VectorSearch)
    ->ArgsProduct({{10000, 100000}, {1024, 1536}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// An embedder that answers every text with one fixed direction.
class FixedEmbedder : public Embedder {
 public:
  explicit FixedEmbedder(std::vector<float> v) : v_(std::move(v)) {}
  Result<std::vector<std::vector<float>>> Embed(const Context&, std::string_view, std::string_view,
                                                const std::vector<std::string>& texts) override {
    // Returns one copy of the vector per input text, keeping the result as long as the request.
    // Every query gets the same direction, and no time goes into a real model.
    return std::vector<std::vector<float>>(texts.size(), v_);
  }

 private:
  std::vector<float> v_;
};

const char* const kWords[] = {"deploy", "数据库", "backup", "日志",   "nginx", "证书",  "python",
                              "迁移",   "docker", "监控",   "report", "用户",  "cache", "索引"};

std::string Sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
    // The number is glued to the word, as in "nginx17", so 14 words with 50 suffixes give 700
    // distinct tokens.
    s += std::to_string(rng() % 50);
  }
  return s;
}

// 10,000 episodes, 1,000 notes and 100 documents under one data folder, and
// (when semantic) one vector for each in the index.
struct RecallFixture {
  // Day and note files are written before the stores open, because the stores load them from disk;
  // documents go in through the open store instead. The vectors come last, as their ids are taken
  // from what the stores list.
  explicit RecallFixture(bool semantic) {
    std::mt19937 rng(17);
    std::string day;
    // Episodes 4 minutes apart and notes 40 minutes apart both cover about 27.8 days, so starting
    // 30 days back keeps every timestamp in the past and inside the List range used below.
    Time base = Now() - hours(24 * 30);
    for (int i = 0; i < 10000; ++i) {
      Episode ep;
      ep.id = "ep-" + std::to_string(i);
      ep.task_desc = Sentence(rng, 12);
      ep.status = i % 3 ? "success" : "failure";
      ep.tags = std::vector<std::string>{kWords[i % std::size(kWords)]};
      ep.timestamp = base + minutes(4 * i);
      day += *MarshalEpisode(ep) + "\n";
    }
    (void)os::MkdirAll(dir.Join("episodes"), 0750);
    (void)os::WriteFile(dir.Join("episodes/2026-01-01.jsonl"), day, 0640);
    std::string notes_file;
    for (int i = 0; i < 1000; ++i) {
      Note n{"note-" + std::to_string(i), Sentence(rng, 10), "", base + minutes(40 * i)};
      notes_file += json::Marshal(n.ToJSON()) + "\n";
    }
    (void)os::MkdirAll(dir.Join("memory"), 0750);
    (void)os::WriteFile(dir.Join("memory/notes.jsonl"), notes_file, 0640);

    episodic = std::move(*NewEpisodicMemory(dir.path(), {Quiet(), nullptr}));
    notes = std::move(*NewNoteStore(dir.path(), {Quiet(), nullptr}));
    docs = std::move(*NewDocStore(dir.path()));
    for (int i = 0; i < 100; ++i) {
      std::string body;
      for (int p = 0; p < 40; ++p) body += Sentence(rng, 15) + "\n";
      (void)docs->Put("docs/d" + std::to_string(i), body);
    }
    // Recall is handed raw pointers; the fixture keeps ownership of the stores.
    recall = NewRecall(episodic.get(), notes.get(), docs.get(), DefaultRetrievalConfig());
    // Everything random up to here is drawn in the same order in both modes, so lexical and
    // semantic runs search identical text. In lexical mode index stays null.
    if (!semantic) return;
    index = std::move(*NewVectorIndex(dir.path(), Quiet()));
    std::vector<float> dir_vec = RandomVec(rng, 1024);
    index->SetEmbedder(std::make_shared<FixedEmbedder>(dir_vec));
    // Names the same "embed" model that the vectors below are stored under.
    index->SetSettings([] { return SemanticConfig{true, "", "embed", 0.5, 0}; });
    for (const auto& ep : episodic->List(0, UnixSeconds(Now()))) {
      (void)index->store().Upsert("episode:" + ep->id, "embed", "h", RandomVec(rng, 1024));
    }
    for (const auto& n : notes->All()) {
      (void)index->store().Upsert("note:" + n->id, "embed", "h", RandomVec(rng, 1024));
    }
    auto listed = docs->List();
    for (const auto& d : *listed) {
      (void)index->store().Upsert("doc:" + d.name, "embed", "h", RandomVec(rng, 1024));
    }
    // A few records close to the query direction, so semantic hits exist.
    for (int i = 0; i < 20; ++i) {
      // Adding 5 to one component of a vector about 32 long leaves the cosine to the query near
      // 0.99, while unrelated random vectors lie around 0. The ids are episodes 0, 7, 14 up to
      // 133, which exist already.
      std::vector<float> v = dir_vec;
      v[static_cast<size_t>(i)] += 5;
      (void)index->store().Upsert("episode:ep-" + std::to_string(i * 7), "embed", "h", v);
    }
    recall->SetSemantic(index.get());
  }

  // Member order matters: destruction runs in reverse, so recall goes before the stores it points
  // to, and the folder is removed last.
  testutil::TempDir dir;
  std::unique_ptr<EpisodicMemory> episodic;
  std::unique_ptr<NoteStore> notes;
  std::unique_ptr<DocStore> docs;
  std::unique_ptr<VectorIndex> index;
  std::unique_ptr<Recall> recall;
};

void BM_RecallSearch(benchmark::State& state) {
  // Built anew each time the library calls this function, outside the timed loop.
  RecallFixture f(state.range(0) != 0);
  const std::vector<std::string> queries = {"deploy nginx 证书", "数据库 迁移 backup",
                                            "python report cache", "监控 日志 用户 索引"};
  size_t i = 0;
  size_t hits = 0;
  // Cycles through the four queries, so the time and the hit count are averages over the mix.
  for (auto _ : state) hits += f.recall->Search(queries[i++ % queries.size()], 8).size();
  state.counters["hits_per_search"] = static_cast<double>(hits) / state.iterations();
  state.SetLabel(state.range(0) ? "lexical + semantic (11,100 x 1024)" : "lexical");
}
BENCHMARK(BM_RecallSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Where a lexical search spends its time: 0 the scored episode search (with
// its recall-ledger writes), 1 the note search, 2 listing and reading the
// documents, 3 the same plus their term coverage.
void BM_RecallParts(benchmark::State& state) {
  // Static, unlike in BM_RecallSearch: all four parts share one lexical fixture, built on first
  // use.
  static RecallFixture f(false);
  const std::vector<std::string> queries = {"deploy nginx 证书", "数据库 迁移 backup",
                                            "python report cache", "监控 日志 用户 索引"};
  size_t i = 0;
  for (auto _ : state) {
    const std::string& q = queries[i++ % queries.size()];
    if (state.range(0) == 0) benchmark::DoNotOptimize(f.episodic->SearchScored(q, 16));
    if (state.range(0) == 1) benchmark::DoNotOptimize(f.notes->Search(q, 16));
    // Parts 2 and 3 both extract the terms and read all 100 documents on every iteration, so the
    // difference between their times is the cost of MeanCoverage.
    if (state.range(0) >= 2) {
      std::vector<std::string> terms = QueryTerms(q, 8);
      auto listed = f.docs->List();
      for (const DocInfo& d : *listed) {
        auto body = f.docs->Get(d.name);
        if (state.range(0) == 3) benchmark::DoNotOptimize(MeanCoverage(terms, *body));
      }
    }
  }
}
BENCHMARK(BM_RecallParts)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

void BM_SessionPersist(benchmark::State& state) {
  testutil::TempDir dir;
  WorkingMemory wm(100);
  (void)wm.EnablePersistence(dir.Join("memory/sessions.db"), nullptr);
  std::mt19937 rng(3);
  // The session is filled before timing starts, with user and assistant messages alternating; the
  // loop then persists that same session without adding to it.
  for (int i = 0; i < 200; ++i) {
    (void)wm.AppendMessage("default",
                           Message{i % 2 ? "assistant" : "user", Sentence(rng, 40), "", {}});
  }
  for (auto _ : state) {
    // A failed persist marks the run as an error, so no time is reported for writes that did not
    // happen.
    if (auto st = wm.PersistSession("default"); !st)
      state.SkipWithError(st.error().message().c_str());
  }
  state.SetLabel("200 messages, synchronous commit");
}
BENCHMARK(BM_SessionPersist)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talven::memory

BENCHMARK_MAIN();
