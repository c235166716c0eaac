#include "internal/memory/episodic/episodic.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/fsutil/fsutil.h"
#include "internal/memory/episodic/episode_searcher.h"
#include "internal/memory/episodic/episode_store.h"
#include "pkg/base/heap.h"
#include "pkg/base/os.h"
#include "pkg/base/retry.h"
#include "pkg/base/text.h"

namespace talven::memory {

const Error ErrEpisodeNotFound = Error::Sentinel("memory episode: not found");

namespace {

// Unix seconds of the zero time (0001-01-01T00:00:00Z), as readers expect it.
constexpr int64_t kZeroUnix = -62135596800;

int64_t UnixOf(Time t) { return IsZero(t) ? kZeroUnix : UnixSeconds(t); }

// Second line of defence after the params cap: texts clipped so a line can
// always be read back (a tool chain of many large summaries, a huge task).
constexpr int64_t kClipSummaryBytes = 4096;
constexpr int64_t kClipTaskBytes = 256 * 1024;
constexpr int64_t kClipTagBytes = 1024;

std::string ParamsNote(size_t size) {
  std::string out;
  json::AppendQuoted(&out, fmt::format("[params omitted: {} bytes]", size));
  return out;
}

// Encodes ep as one day-file line (without its end) that loading can read
// back, replacing over-large params (and, if still too long, clipping texts)
// in ep itself so what is held matches what is stored.
Result<std::string> FitLine(Episode* ep) {
  auto cap_params = [&](size_t limit) {
    if (!ep->tool_chain) return;
    for (ToolCallRecord& rec : *ep->tool_chain) {
      if (rec.params.size() > limit) rec.params = ParamsNote(rec.params.size());
    }
  };
  cap_params(kMaxStoredParamsBytes);
  auto line = MarshalEpisode(*ep);
  if (!line || static_cast<int64_t>(line->size()) < kEpisodeLineMaxBytes) return line;

  cap_params(0);
  if (ep->tool_chain) {
    for (ToolCallRecord& rec : *ep->tool_chain)
      rec.result = ClipBytes(rec.result, kClipSummaryBytes);
  }
  ep->task_desc = ClipBytes(ep->task_desc, kClipTaskBytes);
  if (ep->tags) {
    for (std::string& tag : *ep->tags) tag = ClipBytes(tag, kClipTagBytes);
  }
  line = MarshalEpisode(*ep);
  if (line && static_cast<int64_t>(line->size()) >= kEpisodeLineMaxBytes) {
    return Fail(Errorf("episodic memory: episode too large to store ({} bytes)", line->size()));
  }
  return line;
}

}  // namespace

// ---- construction ----

EpisodicMemory::EpisodicMemory(std::string dir, EpisodicOptions opts)
    : data_dir_(dir),
      log_(opts.log ? opts.log : logger::Get()),
      clock_(std::move(opts.clock)),
      store_(std::make_unique<EpisodeStore>(std::move(dir), log_)),
      searcher_(std::make_unique<EpisodeSearcher>()) {}

EpisodicMemory::~EpisodicMemory() { (void)Close(); }

Result<std::unique_ptr<EpisodicMemory>> NewEpisodicMemory(const std::string& data_dir,
                                                          EpisodicOptions opts) {
  std::string dir = path::Join(data_dir, "episodes");
  if (auto st = os::MkdirAll(dir, fsutil::kPrivateDirMode); !st) {
    return Fail(st.error().Wrap("episodic memory: create dir"));
  }
  std::unique_ptr<EpisodicMemory> em(new EpisodicMemory(std::move(dir), std::move(opts)));
  {
    // Runs before the store is shared; the lock only keeps the analysis simple.
    MutexLock lock(em->mu_);
    em->store_->Load();
  }
  // Loading parsed every record and gathered the index's texts; what it
  // freed goes back to the system instead of staying with the process.
  heap::GiveBackFreed();
  return em;
}

void EpisodicMemory::SetRetrievalConfigSource(RetrievalConfigSource fn) {
  rcfg_src_.store(fn ? std::make_shared<const RetrievalConfigSource>(std::move(fn)) : nullptr);
}

RetrievalConfig EpisodicMemory::RetrievalCfgLocked() const {
  auto src = rcfg_src_.load();
  if (src && *src) return (*src)().normalized();
  return rcfg_.normalized();
}

// ---- recording ----

Status EpisodicMemory::Record(Episode ep) {
  if (ep.id.empty()) return Fail("episodic memory: episode ID required");
  ep.timestamp = now();
  ep.timestamp_offset.reset();  // stamped now, in the local zone
  auto line = FitLine(&ep);
  if (!line) return Fail(line.error());
  line->push_back('\n');
  // Out of descriptors for a moment (a crowd of streams) is no reason to
  // lose the run's episode: the append is tried again for a while.
  std::pair<std::string, int64_t> at;
  auto append = [&]() NO_THREAD_SAFETY_ANALYSIS -> Status {
    // Not checked: AppendToDisk touches nothing the lock guards.
    auto r = store_->AppendToDisk(*line, ep.timestamp);
    if (!r) return Fail(r.error());
    at = std::move(*r);
    return OK();
  };
  auto note = [&](const Error& err, Duration wait) {
    log_->Warn("episode append failed, retrying", "id", ep.id, "error", err, "retry_in_ms",
               Millis(wait));
  };
  if (auto st = RetryTransient(Context::Background(), Backoff{}, append, note); !st) return st;

  MutexLock lock(mu_);
  store_->HoldRecorded(ep, at.first, at.second, line->size());
  store_->Prune(RetrievalCfgLocked(), now());
  return OK();
}

// ---- reading ----

std::vector<EpisodePtr> EpisodicMemory::List(int64_t start, int64_t end) const {
  ReaderLock lock(mu_);
  const HeldSlots& held = store_->held();
  std::vector<uint32_t> slots;
  for (size_t i = 0; i < held.facts.size(); ++i) {
    int64_t t = UnixOf(held.facts[i].timestamp);
    if (t >= start && t <= end) slots.push_back(static_cast<uint32_t>(i));
  }
  std::vector<EpisodePtr> out;
  out.reserve(slots.size());
  for (Episode& ep : store_->ReadMany(slots)) {
    out.push_back(std::make_shared<const Episode>(std::move(ep)));
  }
  return out;
}

std::optional<Episode> EpisodicMemory::Get(std::string_view id) const {
  if (id.empty()) return std::nullopt;
  ReaderLock lock(mu_);
  const uint32_t slot = store_->held().SlotOf(id);
  if (slot == EpisodeIDs::kNone) return std::nullopt;
  std::optional<Episode> ep = store_->Read(slot);
  if (ep) store_->AddRecall(&*ep);
  return ep;
}

int64_t EpisodicMemory::Count() const {
  ReaderLock lock(mu_);
  return static_cast<int64_t>(store_->held().size());
}

std::vector<Episode> EpisodicMemory::RecentLocked(int64_t limit) const {
  const auto held = static_cast<int64_t>(store_->held().size());
  int64_t n = std::min<int64_t>(limit, held);
  if (n <= 0) return {};
  std::vector<uint32_t> slots;
  slots.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) slots.push_back(static_cast<uint32_t>(held - 1 - i));
  std::vector<Episode> out = store_->ReadMany(slots);
  for (Episode& ep : out) store_->AddRecall(&ep);
  return out;
}

std::vector<Episode> EpisodicMemory::Recent(int64_t limit) const {
  ReaderLock lock(mu_);
  return RecentLocked(limit);
}

RetrievalStats EpisodicMemory::Stats() const {
  ReaderLock lock(mu_);
  return store_->Stats();
}

// ---- searching ----

std::vector<ScoredEpisode> EpisodicMemory::SearchScored(std::string_view query, int64_t limit) {
  std::vector<ScoredEpisode> out;
  if (limit <= 0) return out;
  if (text::TrimSpace(query).empty()) {
    for (Episode& ep : Recent(limit)) out.push_back({std::move(ep), 1, 0});
    return out;
  }
  const std::vector<std::string> terms = QueryTerms(query, kMaxQueryTerms);
  if (terms.empty()) return out;

  const Time t = now();
  MutexLock lock(mu_);
  const RetrievalConfig cfg = RetrievalCfgLocked();
  const std::vector<RankedSlot> ranked =
      searcher_->Rank(EpisodeView(*store_), terms, limit, cfg, t);
  // The records are read back before the ledger counts them: one that
  // cannot be read is neither returned nor counted.
  std::vector<uint32_t> slots;
  slots.reserve(ranked.size());
  for (const RankedSlot& k : ranked) slots.push_back(k.slot);
  std::vector<std::optional<Episode>> records = store_->ReadSlots(slots);
  std::vector<RecalledEpisode> results;
  results.reserve(ranked.size());
  out.reserve(ranked.size());
  for (size_t i = 0; i < ranked.size(); ++i) {
    if (!records[i]) continue;
    results.push_back({records[i]->id, ranked[i].score});
    out.push_back({std::move(*records[i]), ranked[i].score, ranked[i].coverage});
  }
  store_->NoteRecall(results, query, t, cfg);
  for (ScoredEpisode& s : out) store_->AddRecall(&s.episode);
  return out;
}

std::vector<Episode> EpisodicMemory::Search(std::string_view query, int64_t limit) {
  std::vector<Episode> out;
  for (ScoredEpisode& s : SearchScored(query, limit)) out.push_back(std::move(s.episode));
  return out;
}

void EpisodicMemory::NoteSemanticRecall(const std::vector<ScoredEpisode>& items,
                                        std::string_view query) {
  if (items.empty()) return;
  MutexLock lock(mu_);
  const Time t = now();
  const RetrievalConfig cfg = RetrievalCfgLocked();
  std::vector<RecalledEpisode> results;
  for (const ScoredEpisode& item : items) {
    // Only held episodes: a ledger row for anything else would never be
    // purged, since deletion only purges the rows of held ids.
    if (!item.episode.id.empty() && store_->held().SlotOf(item.episode.id) != EpisodeIDs::kNone) {
      results.push_back({item.episode.id, item.score});
    }
  }
  store_->NoteRecall(results, query, t, cfg);
}

// ---- deletion ----

Status EpisodicMemory::Delete(std::string_view id) {
  std::string_view trimmed = text::TrimSpace(id);
  if (trimmed.empty()) return Fail(ErrEpisodeNotFound);
  auto r = DeleteMany({std::string(trimmed)});
  if (!r) return Fail(r.error());
  if (r->deleted.empty()) return Fail(ErrEpisodeNotFound);
  return OK();
}

Result<EpisodicMemory::DeleteResult> EpisodicMemory::DeleteMany(
    const std::vector<std::string>& ids) {
  MutexLock lock(mu_);
  return store_->Delete(ids, now());
}

Result<int64_t> EpisodicMemory::ClearAll() {
  MutexLock lock(mu_);
  const EpisodeIDs& held = store_->held().ids;
  std::vector<std::string> ids;
  for (size_t i = 0; i < held.size(); ++i) {
    if (!held.ID(i).empty()) ids.emplace_back(held.ID(i));
  }
  auto r = store_->Delete(ids, now());
  if (!r) return Fail(r.error());
  return static_cast<int64_t>(r->deleted.size());
}

Status EpisodicMemory::Close() {
  MutexLock lock(mu_);
  return store_->Close();
}

void EpisodicMemory::WaitIndexWarm() {
  ReaderLock lock(mu_);
  if (EpisodeIndex* idx = store_->IndexHandle()) idx->WaitRankerFill();
}

// ---- adapter ----

std::unique_ptr<EpisodicAdapter> NewEpisodicAdapter(EpisodicMemory* em) {
  return std::make_unique<EpisodicAdapter>(em);
}

Status EpisodicAdapter::Ready(const Context& ctx) const {
  if (!em_) return Fail("episodic store not configured");
  return ctx.Check();
}

Status EpisodicAdapter::Append(const Context& ctx, const Episode& ep) {
  if (auto st = Ready(ctx); !st) return st;
  return em_->Record(ep);
}

Result<int64_t> EpisodicAdapter::Count(const Context& ctx) {
  if (auto st = Ready(ctx); !st) return Fail(st.error());
  return em_->Count();
}

Result<std::vector<EpisodePtr>> EpisodicAdapter::List(const Context& ctx, int64_t start,
                                                      int64_t end) {
  if (auto st = Ready(ctx); !st) return Fail(st.error());
  return em_->List(start, end);
}

Result<std::vector<Episode>> EpisodicAdapter::Search(const Context& ctx, std::string_view query,
                                                     int64_t limit) {
  if (auto st = Ready(ctx); !st) return Fail(st.error());
  return em_->Search(query, limit);
}

}  // namespace talven::memory
