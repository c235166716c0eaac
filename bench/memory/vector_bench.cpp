// Vector search at scale: the time per query (p50/p99) of a top-10 search,
// the resident size of a fresh process once the store is loaded, and the
// answers themselves, so two builds can be checked against each other.
//
//   vector_bench --vec_generate --vec_db=PATH --vec_rows=N [--vec_dim=D] [--vec_iso]
//       writes a deterministic corpus of N rows into a new store at PATH
//   vector_bench --vec_db=PATH [--vec_queries=Q] [--vec_out=FILE] [--vec_from=table]
//                [--vec_cold] [benchmark flags]
//       opens PATH (rss_MiB, peak_MiB and load_s are taken right after the
//       open; first_ms is the first search after it), times Q searches and
//       writes every answer to FILE. The open maps the mirror file saved
//       beside the table; --vec_from=table removes it first, so the open
//       reads every row's floats (and saves the mirror again: save_s).
//       --vec_cold drops the database and the mirror from the page cache
//       before the open, as after a reboot.
//   vector_bench --vec_compare=A,B
//       how many of the answers in A and B agree exactly (ids, order, scores)
//
// Without --vec_db it runs on a small corpus of its own in a temporary folder.
//
// The corpus is clustered, as embeddings of related texts are: every row is
// one of 2,000 random centres plus noise (cosine about 0.6 to its centre),
// and every query is another such point, so a query's top 10 lie among a few
// hundred close rows of its cluster. With --vec_iso (given to the search
// as well) rows and queries are plain random directions instead: no row is
// much closer than the rest, the hardest case for pruning.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "bench/memory_probe.h"
#include "internal/memory/vectors/vector_store.h"
#include "internal/memory/vectors/vector_table.h"
#include "pkg/base/os.h"
#include "pkg/sqlite/sqlite.h"

namespace talven::memory {
namespace {

constexpr std::string_view kModel = "bench-embed";
constexpr int kTopK = 10;
constexpr size_t kClusters = 2000;
constexpr float kNoise = 0.8f;

// A small, fast generator whose output is the same on every build.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Roughly normal (mean 0, variance 1): the sum of four uniforms.
  float Gauss() {
    const uint64_t r = Next();
    float s = 0;
    for (int i = 0; i < 4; ++i) s += static_cast<float>((r >> (16 * i)) & 0xffff) / 65536.0f;
    return (s - 2.0f) * 1.7320508f;
  }

 private:
  uint64_t s_;
};

struct Corpus {
  size_t dim;
  bool iso;
  std::vector<float> centres;  // kClusters x dim

  Corpus(size_t d, bool isotropic) : dim(d), iso(isotropic), centres(kClusters * d) {
    Rng rng(47);
    for (float& x : centres) x = rng.Gauss();
  }
  // A point near a centre chosen by rng (or anywhere), at unit length.
  std::vector<float> Point(Rng& rng) const {
    const float* c = centres.data() + (rng.Next() % kClusters) * dim;
    std::vector<float> v(dim);
    for (size_t i = 0; i < dim; ++i) v[i] = (iso ? 0 : c[i]) + kNoise * rng.Gauss();
    NormalizeVec(&v);
    return v;
  }
};

std::string RowID(int64_t i) { return fmt::format("doc:v{:07}", i); }

// Writes rows straight into the table in large transactions (the store's own
// Upsert commits every row).
int Generate(const std::string& path, int64_t rows, size_t dim, bool iso) {
  if (os::Exists(path)) {
    fmt::print(stderr, "{} exists\n", path);
    return 1;
  }
  {
    auto s = OpenVectorStore(path, nullptr);
    if (!s) {
      fmt::print(stderr, "{}\n", s.error().message());
      return 1;
    }
  }
  sqlite::SqliteOptions opts;
  opts.pragmas.emplace_back("PRAGMA synchronous=OFF");
  auto db = sqlite::SqliteDB::Open(path, opts);
  if (!db) return 1;
  const Corpus corpus(dim, iso);
  Rng rng(1);
  constexpr int64_t kPerTx = 20000;
  for (int64_t at = 0; at < rows; at += kPerTx) {
    auto tx = (*db)->Begin();
    if (!tx) return 1;
    for (int64_t i = at; i < std::min(rows, at + kPerTx); ++i) {
      auto stmt = (*db)->Cached(
          "INSERT INTO memory_vectors (id, model, hash, dim, vec, updated_at) "
          "VALUES (?, ?, ?, ?, ?, 0)");
      const std::vector<float> v = corpus.Point(rng);
      const std::string hash = fmt::format("{:016x}{:016x}", rng.Next(), rng.Next());
      if (!stmt ||
          !stmt->BindAll(RowID(i), kModel, hash, static_cast<int64_t>(dim),
                         sqlite::SqliteBlob{EncodeVec(v)}) ||
          !stmt->Run()) {
        fmt::print(stderr, "insert failed\n");
        return 1;
      }
    }
    if (!tx->Commit()) return 1;
    fmt::print(stderr, "\r{} rows", std::min(rows, at + kPerTx));
  }
  fmt::print(stderr, "\n");
  (void)(*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return 0;
}

// Resident and peak resident size of this process, MiB.
std::pair<double, double> Resident() {
  return {bench::ProcStatusMiB("VmRSS"), bench::ProcStatusMiB("VmHWM")};
}

struct Run {
  std::unique_ptr<VectorStore> store;
  std::vector<std::vector<float>> queries;
  std::vector<std::string> answers;
  double rss = 0, peak = 0, load_s = 0, rows = 0, first_ms = 0;
  std::string out;
};

Run& TheRun() {
  static Run run;
  return run;
}

void BM_VectorSearch(benchmark::State& state) {
  Run& run = TheRun();
  const size_t nq = run.queries.size();
  run.answers.assign(nq, "");
  if (run.first_ms == 0) {
    const auto t0 = std::chrono::steady_clock::now();
    (void)run.store->Search(kModel, run.queries[0], kTopK);  // pages the codes in when cold
    run.first_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
  std::vector<double> ms;
  double rescored = 0;
  size_t i = 0;
  for (auto _ : state) {
    const std::vector<float>& q = run.queries[i % nq];
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<VecHit> hits = run.store->Search(kModel, q, kTopK);
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    rescored += static_cast<double>(run.store->LastRescored());
    std::string line;
    for (const VecHit& h : hits) line += fmt::format(" {}={:a}", h.id, h.score);
    run.answers[i % nq] = line;
    ++i;
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
  };
  state.counters["rows"] = run.rows;
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["rss_MiB"] = run.rss;
  state.counters["peak_MiB"] = run.peak;
  state.counters["load_s"] = run.load_s;
  state.counters["first_ms"] = run.first_ms;
  state.counters["rescored"] = rescored / static_cast<double>(ms.size());
}

int Compare(const std::string& a, const std::string& b) {
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  const auto la = read(a), lb = read(b);
  size_t same = 0, ids = 0, total = 0;
  for (size_t i = 0; i < std::min(la.size(), lb.size()); ++i) {
    same += la[i] == lb[i];
    // The ids alone, position by position.
    std::istringstream sa(la[i]), sb(lb[i]);
    std::string qa, qb;
    sa >> qa;
    sb >> qb;
    for (std::string x, y; sa >> x && sb >> y;) {
      ++total;
      ids += x.substr(0, x.find('=')) == y.substr(0, y.find('='));
    }
  }
  fmt::print(
      "queries {} / {}: {} answers identical (ids, order, scores); {} of {} positions hold "
      "the same id\n",
      la.size(), lb.size(), same, ids, total);
  return la.size() == lb.size() && same == la.size() ? 0 : 1;
}

std::string Flag(int* argc, char** argv, std::string_view name) {
  const std::string prefix = fmt::format("--{}", name);
  for (int i = 1; i < *argc; ++i) {
    std::string_view a = argv[i];
    if (a == prefix || a.starts_with(prefix + "=")) {
      std::string v = a == prefix ? "1" : std::string(a.substr(prefix.size() + 1));
      for (int j = i; j + 1 < *argc; ++j) argv[j] = argv[j + 1];
      --*argc;
      return v;
    }
  }
  return "";
}

int Main(int argc, char** argv) {
  std::string db = Flag(&argc, argv, "vec_db");
  const std::string rows_s = Flag(&argc, argv, "vec_rows");
  const std::string dim_s = Flag(&argc, argv, "vec_dim");
  const std::string nq_s = Flag(&argc, argv, "vec_queries");
  const size_t dim = dim_s.empty() ? 1024 : std::stoul(dim_s);
  const bool iso = !Flag(&argc, argv, "vec_iso").empty();
  if (std::string cmp = Flag(&argc, argv, "vec_compare"); !cmp.empty()) {
    return Compare(cmp.substr(0, cmp.find(',')), cmp.substr(cmp.find(',') + 1));
  }
  if (!Flag(&argc, argv, "vec_generate").empty()) {
    return Generate(db, rows_s.empty() ? 100000 : std::stoll(rows_s), dim, iso);
  }
  Run& run = TheRun();
  run.out = Flag(&argc, argv, "vec_out");
  std::string temp;
  if (db.empty()) {
    char tmpl[] = "/tmp/vector-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    temp = tmpl;
    db = path::Join(temp, "vectors.db");
    if (int rc = Generate(db, rows_s.empty() ? 20000 : std::stoll(rows_s), dim, iso); rc != 0) {
      return rc;
    }
  }
  const std::string mirror = db.substr(0, db.size() - 3) + ".mirror";
  if (Flag(&argc, argv, "vec_from") == "table") (void)os::Remove(mirror);
  if (!Flag(&argc, argv, "vec_cold").empty()) {
    for (const std::string& f : {db, db + "-wal", mirror}) {
      const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      (void)fdatasync(fd);
      (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      close(fd);
    }
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto s = OpenVectorStore(db, nullptr);
  if (!s) {
    fmt::print(stderr, "{}\n", s.error().message());
    return 1;
  }
  run.load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::tie(run.rss, run.peak) = Resident();
  run.store = std::move(*s);
  run.rows = static_cast<double>(run.store->Stats(kModel).model);
  const size_t nq = nq_s.empty() ? 50 : std::stoul(nq_s);
  const Corpus corpus(dim, iso);
  Rng rng(2);
  for (size_t i = 0; i < nq; ++i) run.queries.push_back(corpus.Point(rng));
  benchmark::RegisterBenchmark("BM_VectorSearch", BM_VectorSearch)
      ->Iterations(static_cast<int64_t>(nq))
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!run.out.empty()) {
    std::ofstream out(run.out);
    for (size_t i = 0; i < run.answers.size(); ++i) out << "q" << i << run.answers[i] << "\n";
  }
  (void)run.store->Close();
  run.store.reset();
  if (!temp.empty()) (void)os::RemoveAll(temp);
  return 0;
}

}  // namespace
}  // namespace talven::memory

int main(int argc, char** argv) { return talven::memory::Main(argc, argv); }
