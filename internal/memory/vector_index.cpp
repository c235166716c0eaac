/*
 * Keeps embedding vectors for episodes, notes and docs in step with their text, and answers
 * queries by vector similarity. StartRefresh runs one worker thread that collects the texts,
 * embeds those whose hash changed, stores the vectors and prunes entries no longer live; Search
 * embeds the query with the configured model and asks the same store. The mutex guards the
 * embedder, settings, sources and progress, and it is released before embedding or reading
 * sources, so status calls don't wait on a provider. Close cancels and joins the worker before
 * closing the store.
 */
#include "internal/memory/vector_index.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "internal/memory/doc_store.h"
#include "internal/memory/episodic.h"
#include "internal/memory/note_store.h"
#include "internal/memory/retrieval.h"
#include "pkg/base/hex.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::memory {

// Also returned when the settings are complete but no embedder is set or the index is closed.
const Error ErrSemanticDisabled = Error::Sentinel("semantic retrieval not enabled");
const Error ErrSemanticBusy = Error::Sentinel("semantic index refresh already running");

namespace {

constexpr int kDefaultSearchTopK = 10;
constexpr int kMaxSearchTopK = 50;

}  // namespace

SemanticConfig SemanticConfig::Normalized() const {
  SemanticConfig c = *this;
  // Written as a negated comparison so that NaN is caught along with zero and negatives; all
  // become 0.5. Positive values are then held in range: 0.01 becomes 0.05 and 3 becomes 1.
  if (!(c.Weight > 0)) c.Weight = 0.5;
  c.Weight = std::clamp(c.Weight, 0.05, 1.0);
  // 0 stays 0, so an unset value remains distinguishable; -3 becomes 0 and 80 becomes 50.
  c.TopK = std::clamp<int64_t>(c.TopK, 0, 50);
  c.Provider = std::string(text::TrimSpace(c.Provider));
  c.Model = std::string(text::TrimSpace(c.Model));
  return c;
}

// Zero or empty members are left out, and reading the section back then leaves those fields at
// their initial values. The enabled flag is written even when false.
json::Object SemanticConfig::ToJSON() const {
  json::Object o;
  o["enabled"] = Enabled;
  if (!Provider.empty()) o["provider"] = Provider;
  if (!Model.empty()) o["model"] = Model;
  if (Weight != 0) o["weight"] = Weight;
  if (TopK != 0) o["top_k"] = TopK;
  return o;
}

// A member of the wrong kind is skipped like a missing one, so a bad setting cannot fail the load.
// The weight accepts any number, top_k only an integer. Ranges are not checked here; Normalized
// does that.
SemanticConfig SemanticConfig::FromJSON(const json::Map& section) {
  SemanticConfig c;
  auto get = [&](std::string_view key) { return json::FindCI(section, key); };
  if (const json::Map* v = get("enabled"); v && v->is_boolean()) c.Enabled = v->get<bool>();
  if (const json::Map* v = get("provider"); v && v->is_string()) c.Provider = v->get<std::string>();
  if (const json::Map* v = get("model"); v && v->is_string()) c.Model = v->get<std::string>();
  if (const json::Map* v = get("weight"); v && v->is_number()) c.Weight = v->get<double>();
  if (const json::Map* v = get("top_k"); v && v->is_number_integer()) c.TopK = v->get<int64_t>();
  return c;
}

// Splits at the first colon, so a reference may contain colons itself: doc:a:b gives doc and a:b.
// Empty parts and unknown kinds return false and leave both outputs untouched. The kinds must
// match the prefixes collectItems writes.
bool splitVecID(std::string_view id, std::string* kind, std::string* ref) {
  size_t colon = id.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == id.size()) return false;
  std::string_view k = id.substr(0, colon);
  if (k != "episode" && k != "note" && k != "doc") return false;
  *kind = std::string(k);
  *ref = std::string(id.substr(colon + 1));
  return true;
}

// Fingerprint that reconcile compares to tell whether a text needs embedding again. It uses the
// first 16 bytes of the digest, 32 hex digits. Any change to this recipe makes stored hashes
// differ and causes everything to be embedded anew.
std::string vecHash(std::string_view model, std::string_view text) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(model.data()),
                            model.size());
  // The zero byte marks where the model name ends; without it, model ab with text c would hash
  // like model a with text bc.
  const unsigned char zero = 0;
  crypto_hash_sha256_update(&st, &zero, 1);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return hex::Encode(digest, 16);
}

Result<std::unique_ptr<VectorIndex>> NewVectorIndex(const std::string& dataDir,
                                                    std::shared_ptr<logger::Logger> log) {
  if (!log) log = logger::Get();
  auto store = OpenVectorStore(path::Join(dataDir, "memory", "vectors.db"), log);
  if (!store) return Fail(store.error());
  return std::unique_ptr<VectorIndex>(new VectorIndex(std::move(*store), std::move(log)));
}

VectorIndex::~VectorIndex() { (void)Close(); }

// The pointers are borrowed and must stay valid while a refresh may run. Any of them may be null,
// which leaves that kind out.
void VectorIndex::SetSources(EpisodicMemory* episodic, NoteStore* notes, docReader* docs) {
  std::unique_lock lock(mu_);
  episodic_ = episodic;
  notes_ = notes;
  docs_ = docs;
}

// A running refresh holds its own reference to the old embedder and finishes with it. Passing null
// makes Ready false.
void VectorIndex::SetEmbedder(std::shared_ptr<Embedder> embedder) {
  std::unique_lock lock(mu_);
  embedder_ = std::move(embedder);
}

void VectorIndex::SetSettings(SemanticSettingsFunc fn) {
  std::unique_lock lock(mu_);
  // Held through a shared pointer so Config can take a reference under the lock and call the
  // function after releasing it, even if it is replaced meanwhile.
  settings_ = fn ? std::make_shared<const SemanticSettingsFunc>(std::move(fn)) : nullptr;
}

// Marking the index closed under the lock keeps StartRefresh from launching another worker. The
// join happens outside the lock because runRefresh needs it to finish, and holding it here would
// deadlock. The store closes last, when no worker uses it any more. A later call returns at once.
talven::Status VectorIndex::Close() {
  std::thread worker;
  {
    std::unique_lock lock(mu_);
    if (closed_) return OK();
    closed_ = true;
    if (cancel_) cancel_();
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
  return store_->Close();
}

// Without a settings function the feature counts as disabled. Holding the lock during the call
// would deadlock a function that calls back into the index.
SemanticConfig VectorIndex::Config() const {
  std::shared_ptr<const SemanticSettingsFunc> fn;
  {
    std::shared_lock lock(mu_);
    fn = settings_;
  }
  if (!fn) return SemanticConfig{false, "", "", 0.5, 0};
  return (*fn)().Normalized();  // called outside the lock
}

bool VectorIndex::Ready() const {
  // Config takes the lock itself, so it has to run before the lock below; a thread must not lock
  // the same shared mutex twice.
  if (!Config().Ready()) return false;
  std::shared_lock lock(mu_);
  return embedder_ != nullptr && !closed_;
}

// Settings and store counts are gathered first, then the remaining fields are read under one lock
// and agree with each other. Readiness is worked out inline because Ready would take the lock
// again.
SemanticStatus VectorIndex::Status() const {
  SemanticConfig cfg = Config();
  VectorStore::Counts counts = store_->Stats(cfg.Model);
  SemanticStatus s;
  s.Enabled = cfg.Enabled;
  s.Provider = cfg.Provider;
  s.Model = cfg.Model;
  s.Weight = cfg.Weight;
  s.TopK = cfg.TopK;
  s.Indexed = counts.model;
  s.Total = counts.total;
  std::shared_lock lock(mu_);
  s.Ready = cfg.Ready() && embedder_ != nullptr && !closed_;
  s.Running = running_;
  s.Done = done_;
  s.Planned = plan_;
  s.Sources = lastSrc_;
  s.Embedded = lastEmbed_;
  s.Deleted = lastDel_;
  s.LastRunAt = lastAt_;
  s.LastError = lastErr_;
  return s;
}

// The message stays visible in Status until a refresh succeeds. Callers must not hold the lock.
void VectorIndex::noteError(const Error& err) {
  std::unique_lock lock(mu_);
  lastErr_ = err.message();
}

Result<std::vector<SemanticHit>> VectorIndex::Search(const Context& ctx, std::string_view query,
                                                     int topK) {
  if (!Ready()) return Fail(ErrSemanticDisabled);
  std::string_view q = text::TrimSpace(query);
  // A blank query is an empty result, not an error, and costs no provider call.
  if (q.empty()) return std::vector<SemanticHit>{};
  SemanticConfig cfg = Config();
  std::shared_ptr<Embedder> embedder;
  {
    std::shared_lock lock(mu_);
    embedder = embedder_;
  }
  // Checked again because the embedder may have been removed since Ready looked.
  if (!embedder) return Fail(ErrSemanticDisabled);
  auto vecs = embedder->Embed(ctx, cfg.Provider, cfg.Model, {std::string(q)});
  if (!vecs) {
    noteError(vecs.error());
    return Fail(vecs.error().Wrap("semantic: embed query"));
  }
  if (vecs->empty() || vecs->front().empty()) {
    Error err = Error::New("embedding provider returned no vector");
    noteError(err);
    return Fail(err);
  }
  std::vector<float> qv = std::move(vecs->front());
  normalizeVec(&qv);
  // 0 or less means 10 results, and 200 is reduced to 50.
  if (topK <= 0) topK = kDefaultSearchTopK;
  topK = std::min(topK, kMaxSearchTopK);
  std::vector<SemanticHit> out;
  for (vecHit& h : store_->Search(cfg.Model, qv, topK)) {
    // The score threshold applies after the store has picked its top results, so fewer than topK,
    // or none, may come back.
    if (h.Score >= semanticMinScore) out.push_back({std::move(h.ID), h.Score});
  }
  return out;
}

// Returns once the worker is launched; the outcome shows up later in Status and the log. A second
// call during a run fails as busy. The settings are copied into the worker, so a change midway
// cannot mix two models in one run.
talven::Status VectorIndex::StartRefresh() {
  if (!Ready()) return Fail(ErrSemanticDisabled);
  SemanticConfig cfg = Config();
  std::thread previous;
  {
    std::unique_lock lock(mu_);
    // Repeats part of the Ready check under the lock, since Close or SetEmbedder may have run in
    // between.
    if (closed_ || !embedder_) return Fail(ErrSemanticDisabled);
    if (running_) return Fail(ErrSemanticBusy);
    running_ = true;
    plan_ = done_ = 0;
    // Assigning over a thread that is still joinable would terminate the program, so the old
    // handle is moved out first.
    previous = std::move(worker_);  // a finished task, joined below
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), semanticRefreshTimeout);
    cancel_ = cancel;
    worker_ = std::thread(
        [this, ctx, cfg, embedder = embedder_]() mutable { runRefresh(ctx, cfg, embedder); });
  }
  // The old worker cleared running_ as part of its last step, so this wait is short. It is done
  // without the lock, which that worker may still be releasing.
  if (previous.joinable()) previous.join();
  return OK();
}

// Returns immediately when no refresh runs, and says nothing about success.
void VectorIndex::WaitRefresh() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return !running_; });
}

void VectorIndex::runRefresh(Context ctx, SemanticConfig cfg, std::shared_ptr<Embedder> embedder) {
  // Kept apart from the result so that a failed run can still log how far it got.
  RefreshStats progress;
  auto stats = reconcile(ctx, cfg, *embedder, &progress);
  if (!stats) {
    log_->Warn("semantic index refresh failed", "embedded", progress.Embedded, "sources",
               progress.Sources, "error", stats.error());
  } else {
    log_->Info("semantic index refresh complete", "sources", stats->Sources, "embedded",
               stats->Embedded, "reused", stats->Reused, "deleted", stats->Deleted);
  }
  std::unique_lock lock(mu_);
  // Cleared only when the worker is done with sources and store, since waiters and the next
  // StartRefresh rely on it.
  running_ = false;
  plan_ = done_ = 0;
  cancel_ = nullptr;
  idle_.notify_all();
}

void VectorIndex::setPlan(int64_t n) {
  std::unique_lock lock(mu_);
  plan_ = n;
  done_ = 0;
}

// Called after a whole batch is stored, so progress moves in batch-sized steps.
void VectorIndex::addDone(int64_t n) {
  std::unique_lock lock(mu_);
  done_ += n;
}

// Gathers one text per live source under an id of kind and reference. The source pointers are
// copied under the lock and read after it is released. Items without an id or with blank text are
// left out, which also takes them out of the live set that reconcile prunes by.
std::vector<vecItem> VectorIndex::collectItems() {
  EpisodicMemory* episodic;
  NoteStore* notes;
  docReader* docs;
  {
    std::shared_lock lock(mu_);
    episodic = episodic_;
    notes = notes_;
    docs = docs_;
  }
  std::vector<vecItem> items;
  if (episodic) {
    for (const EpisodePtr& ep : episodic->List(0, UnixSeconds(Now()))) {
      if (ep->ID.empty() || text::TrimSpace(ep->TaskDesc).empty()) continue;
      std::string txt = ep->TaskDesc;
      // Tags join the description, so they shape the vector and a tag change alters the hash: fix
      // disk with tags a and b becomes fix disk a b.
      if (!ep->TagList().empty()) {
        txt += ' ';
        txt += text::Join(ep->TagList(), " ");
      }
      items.push_back({"episode:" + ep->ID, std::move(txt)});
    }
  }
  if (notes) {
    for (const NotePtr& n : notes->All()) {
      if (n->ID.empty() || text::TrimSpace(n->Content).empty()) continue;
      items.push_back({"note:" + n->ID, n->Content});
    }
  }
  if (docs) {
    auto list = docs->List();
    if (!list) {
      log_->Warn("semantic index: list docs failed", "error", list.error());
    } else {
      for (const DocInfo& d : *list) {
        auto content = docs->Get(d.Name);
        if (!content) continue;
        std::string_view body = text::TrimSpace(*content);
        if (!body.empty()) items.push_back({"doc:" + d.Name, std::string(body)});
      }
    }
  }
  // Clipping comes before hashing, so an edit beyond the limit does not cause a new embedding.
  for (vecItem& it : items) it.Text = clipRunes(it.Text, maxEmbedRunes);
  // Gives batches a repeatable order, with docs before episodes and episodes before notes.
  std::stable_sort(items.begin(), items.end(),
                   [](const vecItem& a, const vecItem& b) { return a.ID < b.ID; });
  return items;
}

// Brings the store in line with the sources for one model. Unchanged hashes are reused, the rest
// embedded in batches, and pruning comes last, so a run that fails earlier deletes nothing.
Result<RefreshStats> VectorIndex::reconcile(const Context& ctx, const SemanticConfig& cfg,
                                            Embedder& embedder, RefreshStats* progress) {
  std::vector<vecItem> items = collectItems();
  auto before = store_->Snapshot(cfg.Model);
  std::unordered_set<std::string> live;
  // Holds pointers into items, which must not change size from here on. The hashes run parallel to
  // it, index by index.
  std::vector<const vecItem*> plan;
  std::vector<std::string> hashes;
  RefreshStats& st = *progress;
  st.Sources = std::ssize(items);
  for (const vecItem& it : items) {
    live.insert(it.ID);
    std::string h = vecHash(cfg.Model, it.Text);
    auto old = before.find(it.ID);
    if (old != before.end() && old->second == h) {
      ++st.Reused;
      continue;
    }
    plan.push_back(&it);
    hashes.push_back(std::move(h));
  }
  setPlan(std::ssize(plan));
  // Each batch is stored before the next is requested, so an interrupted run keeps its finished
  // part and the next run finds those hashes unchanged. If a batch held 4, then 10 texts would go
  // as 4, 4 and 2.
  for (size_t at = 0; at < plan.size(); at += maxEmbedBatch) {
    if (ctx.Done()) return Fail(ctx.Err());
    size_t n = std::min(maxEmbedBatch, plan.size() - at);
    std::vector<std::string> texts;
    for (size_t i = 0; i < n; ++i) texts.push_back(plan[at + i]->Text);
    auto vecs = embedder.Embed(ctx, cfg.Provider, cfg.Model, texts);
    if (!vecs) {
      noteError(vecs.error());
      return Fail(vecs.error().Wrap("semantic: embed batch"));
    }
    // Vectors are matched to items by position alone, so a differing count could attach a vector
    // to the wrong id.
    if (vecs->size() != texts.size()) {
      Error err =
          Errorf("embedding provider returned {} vectors for {} texts", vecs->size(), texts.size());
      noteError(err);
      return Fail(err);
    }
    for (size_t i = 0; i < n; ++i) {
      if (auto up =
              store_->Upsert(plan[at + i]->ID, cfg.Model, hashes[at + i], std::move((*vecs)[i]));
          !up) {
        noteError(up.error());
        return Fail(up.error());
      }
      ++st.Embedded;
    }
    addDone(static_cast<int64_t>(n));
  }
  auto deleted = store_->Prune(cfg.Model, live);
  if (!deleted) {
    noteError(deleted.error());
    return Fail(deleted.error());
  }
  st.Deleted = *deleted;
  // Reached only on success: after a failed run Status still shows the figures of the last
  // complete one.
  std::unique_lock lock(mu_);
  lastAt_ = Now();
  lastErr_.clear();
  lastEmbed_ = st.Embedded;
  lastDel_ = st.Deleted;
  lastSrc_ = st.Sources;
  return st;
}

}  // namespace talven::memory
