// The search over the held copy (held_search.h).

#include "internal/memory/vectors/held_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <queue>
#include <thread>

#include "pkg/base/thread.h"

namespace talven::memory {

namespace {

// A search scans in slices of this many rows; a model with fewer than
// kParallelRows rows is scanned on the caller's thread alone.
constexpr size_t kSliceRows = 8192;
constexpr size_t kParallelRows = 4 * kSliceRows;
// Scan helper threads running at once, over all searches together.
constexpr int kMaxScanHelpers = 8;
std::atomic<int> scan_helpers{0};

// Code rows of more components could overflow the 32-bit code sum: such
// models are always scored exactly.
constexpr size_t kMaxCodedDim = size_t{1} << 17;

// A candidate of the top-k selection: "better" is a higher score, then a
// smaller id.
struct Scored {
  double score;
  const std::string* id;
};
struct WorseOnTop {
  bool operator()(const Scored& a, const Scored& b) const {
    if (a.score != b.score) return a.score > b.score;
    return *a.id < *b.id;
  }
};
bool Better(const Scored& a, const Scored& b) { return WorseOnTop{}(a, b); }

// Keeps the best k candidates seen.
class TopK {
 public:
  explicit TopK(size_t k) : k_(k) {}
  void Offer(double product, const std::string* id) {
    if (!(product > 0)) return;
    Scored c{std::min(product, 1.0), id};
    if (heap_.size() < k_) {
      heap_.push(c);
    } else if (Better(c, heap_.top())) {
      heap_.pop();
      heap_.push(c);
    }
  }
  bool Full() const { return heap_.size() >= k_; }
  // The score a row must reach to get in once Full.
  double Worst() const { return heap_.top().score; }
  std::vector<VecHit> Take() {
    std::vector<Scored> all;
    all.reserve(heap_.size());
    for (; !heap_.empty(); heap_.pop()) all.push_back(heap_.top());
    std::sort(all.begin(), all.end(), Better);
    std::vector<VecHit> out;
    out.reserve(all.size());
    for (const Scored& c : all) out.push_back({*c.id, c.score});
    return out;
  }

 private:
  size_t k_;
  std::priority_queue<Scored, std::vector<Scored>, WorseOnTop> heap_;
};

// One scan thread's share of a search. A row's exact product lies within
// [lower, upper]. Once k rows have a positive lower end, the k-th largest of
// those ends (capped at 1, as scores are) is a floor: k rows score at least
// that, so a row whose upper end is below it cannot be in the answer. Rows
// with no positive upper end cannot score at all.
class Bounds {
 public:
  explicit Bounds(size_t k) : k_(k), limit_(std::max<size_t>(4 * k, 1024)) {}

  void Offer(double lower, double upper, uint32_t slot) {
    if (!(upper > 0 && upper >= floor_)) return;
    kept_.push_back({upper, slot});
    if (lower > 0 && (lowers_.size() < k_ || lower > lowers_.top())) {
      if (lowers_.size() == k_) lowers_.pop();
      lowers_.push(lower);
      if (lowers_.size() == k_) floor_ = std::min(lowers_.top(), 1.0);
    }
    if (kept_.size() >= limit_) {
      std::erase_if(kept_, [&](const Kept& c) { return c.upper < floor_; });
      limit_ = std::max(limit_, 2 * kept_.size());
    }
  }

  struct Kept {
    double upper;
    uint32_t slot;
  };
  std::vector<Kept>& kept() { return kept_; }
  // Empties the heap of lower ends into out.
  void TakeLowers(std::vector<double>* out) {
    for (; !lowers_.empty(); lowers_.pop()) out->push_back(lowers_.top());
  }

 private:
  size_t k_;
  size_t limit_;
  double floor_ = 0;
  std::vector<Kept> kept_;
  std::priority_queue<double, std::vector<double>, std::greater<>> lowers_;
};

// The query as a scan needs it.
struct CodedQuery {
  std::vector<int8_t> code;
  double scale = 0;  // NaN: not finite, every row is scored exactly
  double l1 = 0;     // sum of |q[i]|
};

// Offers the rows [first, last) of a run of code rows to b, as the slots
// from slot0 on. With code c and scale s for the row and k, t for the query,
// the exact product differs from s t (c . k) by at most s / 2 (|q|_1 + t
// |c|_1): each component is off by at most half a step on either side. The
// margin on top covers the rounding of the doubles involved (the exact
// scan's own included).
void ScanSlice(const int8_t* codes, const RowCode* forms, size_t dim, const CodedQuery& q,
               size_t first, size_t last, size_t slot0, Bounds* b) {
  for (size_t i = first; i < last; ++i) {
    const auto slot = static_cast<uint32_t>(slot0 + i);
    const RowCode f = forms[i];
    if (f.scale == 0) continue;  // a zero row: every product is 0
    if (!std::isfinite(f.scale)) {
      b->Offer(-HUGE_VAL, HUGE_VAL, slot);
      continue;
    }
    const double s = f.scale;
    const double mid = s * q.scale * DotCodes(codes + i * dim, q.code.data(), dim);
    const double half =
        s * (0.5 * (q.l1 + q.scale * f.l1) * (1 + 1e-6) + 128 * q.l1 * 1e-9) + 1e-300;
    b->Offer(mid - half, mid + half, slot);
  }
}

// The helper threads a scan of n rows may start, taken from the shared
// allowance (given back by ScanShares).
int TakeHelpers(size_t n) {
  if (n < kParallelRows) return 0;
  const int want = static_cast<int>(std::min<size_t>({static_cast<size_t>(UsableCpus()),
                                                      (n + kSliceRows - 1) / kSliceRows,
                                                      static_cast<size_t>(kMaxScanHelpers) + 1})) -
                   1;
  const int before = scan_helpers.fetch_add(want);
  const int helpers = std::clamp(kMaxScanHelpers - before, 0, want);
  scan_helpers.fetch_sub(want - helpers);
  return helpers;
}

// Every slice of the segment scanned into one share per hand: the
// caller's, and each helper's it could start. The slots in the mapped
// file come first, then the others: a slice may take from both.
std::vector<Bounds> ScanShares(const Segment& sg, const CodedQuery& q, size_t k) {
  const size_t n = sg.size();
  const int helpers = TakeHelpers(n);
  std::vector<Bounds> shares(static_cast<size_t>(helpers) + 1, Bounds(k));
  std::atomic<size_t> next{0};
  const size_t mapped = std::min(n, sg.base_rows);
  auto work = [&](Bounds* b) {
    for (;;) {
      const size_t first = next.fetch_add(kSliceRows, std::memory_order_relaxed);
      if (first >= n) return;
      const size_t last = std::min(n, first + kSliceRows);
      if (first < mapped) {
        ScanSlice(sg.base_codes, sg.base_forms, sg.dim, q, first, std::min(last, mapped), 0, b);
      }
      if (last > mapped) {
        ScanSlice(sg.codes.data(), sg.forms.data(), sg.dim, q, std::max(first, mapped) - mapped,
                  last - mapped, mapped, b);
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(helpers));
  for (int i = 0; i < helpers; ++i) {
    auto t =
        StartThread("vector scan", [&work, b = &shares[static_cast<size_t>(i) + 1]] { work(b); });
    if (!t) break;
    threads.push_back(std::move(*t));
  }
  work(&shares[0]);
  for (std::thread& t : threads) t.join();
  scan_helpers.fetch_sub(helpers);
  return shares;
}

// The floor over all shares, then every row that can still reach it.
std::vector<Candidate> Survivors(const Segment& sg, std::vector<Bounds>& shares, size_t k) {
  std::vector<double> lowers;
  for (Bounds& b : shares) b.TakeLowers(&lowers);
  double floor = 0;
  if (lowers.size() >= k) {
    std::nth_element(lowers.begin(), lowers.begin() + static_cast<std::ptrdiff_t>(k - 1),
                     lowers.end(), std::greater<>());
    floor = std::min(lowers[k - 1], 1.0);
  }
  std::vector<Bounds::Kept> kept;
  for (Bounds& b : shares) {
    for (const Bounds::Kept& c : b.kept()) {
      if (c.upper > 0 && c.upper >= floor) kept.push_back(c);
    }
  }
  std::sort(kept.begin(), kept.end(),
            [](const Bounds::Kept& a, const Bounds::Kept& b) { return a.upper > b.upper; });
  std::vector<Candidate> out;
  out.reserve(kept.size());
  for (const Bounds::Kept& c : kept) out.push_back({c.upper, *sg.ids[c.slot]});
  return out;
}

}  // namespace

std::vector<Candidate> Candidates(const Segment& sg, const std::vector<float>& query, size_t k) {
  const size_t dim = sg.dim;
  CodedQuery q;
  q.code.resize(dim);
  q.scale = QuantizeQuery(query.data(), dim, q.code.data());
  if (q.scale == 0) return {};                      // a zero query: every product is 0
  if (std::isnan(q.scale) || dim > kMaxCodedDim) {  // no bound holds: score every row
    std::vector<Candidate> out;
    out.reserve(sg.size());
    for (const std::string* id : sg.ids) out.push_back({HUGE_VAL, *id});
    return out;
  }
  for (float x : query) q.l1 += std::fabs(static_cast<double>(x));
  std::vector<Bounds> shares = ScanShares(sg, q, k);
  return Survivors(sg, shares, k);
}

std::vector<VecHit> ExactTopK(
    const std::vector<Candidate>& cands, const std::vector<float>& query, size_t k,
    const std::function<std::optional<std::vector<float>>(const std::string&)>& exact,
    int64_t* read) {
  const std::vector<double> q(query.begin(), query.end());
  TopK best(k);
  *read = 0;
  for (const Candidate& c : cands) {
    if (best.Full() && c.upper < best.Worst()) break;
    ++*read;
    const std::optional<std::vector<float>> v = exact(c.id);
    if (!v) break;  // the table failed: the best found so far
    if (v->size() != q.size()) continue;
    best.Offer(DotOne(v->data(), q.data(), q.size()), &c.id);
  }
  return best.Take();
}

}  // namespace talven::memory
