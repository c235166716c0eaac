/*
 * Keeps an embedding index over episodes, notes and documents in step with their text, and answers
 * similarity queries from it. A refresh runs on one background thread: it gathers the texts,
 * hashes each with the model name, embeds in batches those whose hash differs from the stored one,
 * then has the store prune against the ids gathered. A search embeds the trimmed query, normalizes
 * it and filters the store's hits by a minimum score. mu_ guards the settings, sources, embedder
 * and progress fields, and is released before settings callbacks, embedding calls and thread
 * joins.
 */
#include "internal/memory/vectors/vector_index.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <mutex>

#include "internal/memory/docs/doc_store.h"
#include "internal/memory/docs/note_store.h"
#include "internal/memory/episodic/episodic.h"
#include "internal/memory/retrieval.h"
#include "internal/memory/retrieval_terms.h"
#include "internal/memory/vectors/vector_table.h"
#include "pkg/base/hex.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/base/thread.h"

namespace talven::memory {

const Error ErrSemanticDisabled = Error::Sentinel("semantic retrieval not enabled");
const Error ErrSemanticBusy = Error::Sentinel("semantic index refresh already running");
const Error ErrSemanticLoading = Error::Sentinel("semantic index still loading");

namespace {

constexpr int kDefaultSearchTopK = 10;
constexpr int kMaxSearchTopK = 50;

}  // namespace

SemanticConfig SemanticConfig::Normalized() const {
  SemanticConfig c = *this;
  // Written as a negation so that NaN, which fails every ordered comparison, gets 0.5 along with
  // zero and negative weights. The clamp then turns 0.01 into 0.05 and 3 into 1.
  if (!(c.weight > 0)) c.weight = 0.5;
  c.weight = std::clamp(c.weight, 0.05, 1.0);
  c.top_k = std::clamp<int64_t>(c.top_k, 0, 50);
  c.provider = std::string(text::TrimSpace(c.provider));
  c.model = std::string(text::TrimSpace(c.model));
  return c;
}

json::Object SemanticConfig::ToJSON() const {
  json::Object o;
  o["enabled"] = enabled;
  // Empty and zero values are left out, so FromJSON leaves those fields at their defaults when
  // reading the object back.
  if (!provider.empty()) o["provider"] = provider;
  if (!model.empty()) o["model"] = model;
  if (weight != 0) o["weight"] = weight;
  if (top_k != 0) o["top_k"] = top_k;
  return o;
}

// A missing key or a value of the wrong type keeps the field's default instead of failing. An
// integer is accepted for weight, but top_k must be stored as an integer, so 5.0 is passed over.
SemanticConfig SemanticConfig::FromJSON(const json::Map& section) {
  SemanticConfig c;
  auto get = [&](std::string_view key) { return json::FindCI(section, key); };
  if (const json::Map* v = get("enabled"); v && v->is_boolean()) c.enabled = v->get<bool>();
  if (const json::Map* v = get("provider"); v && v->is_string()) c.provider = v->get<std::string>();
  if (const json::Map* v = get("model"); v && v->is_string()) c.model = v->get<std::string>();
  if (const json::Map* v = get("weight"); v && v->is_number()) c.weight = v->get<double>();
  if (const json::Map* v = get("top_k"); v && v->is_number_integer()) c.top_k = v->get<int64_t>();
  return c;
}

bool SplitVecID(std::string_view id, std::string* kind, std::string* ref) {
  // Splits at the first colon, so "doc:a:b" gives the kind "doc" and the ref "a:b". An empty half
  // or another kind returns false, with both outputs left untouched.
  size_t colon = id.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == id.size()) return false;
  std::string_view k = id.substr(0, colon);
  if (k != "episode" && k != "note" && k != "doc") return false;
  *kind = std::string(k);
  *ref = std::string(id.substr(colon + 1));
  return true;
}

std::string VecHash(std::string_view model, std::string_view text) {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(model.data()),
                            model.size());
  // The zero byte marks where the model ends; without it, model "ab" with text "c" would hash like
  // model "a" with text "bc".
  const unsigned char zero = 0;
  crypto_hash_sha256_update(&st, &zero, 1);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  // Only the first 16 of the digest's 32 bytes are encoded.
  return hex::Encode(digest, 16);
}

Result<std::unique_ptr<VectorIndex>> NewVectorIndex(const std::string& data_dir,
                                                    std::shared_ptr<logger::Logger> log,
                                                    VectorStoreOptions opts) {
  if (!log) log = logger::Get();
  auto store = OpenVectorStore(path::Join(data_dir, "memory", "vectors.db"), log, std::move(opts));
  if (!store) return Fail(store.error());
  return std::unique_ptr<VectorIndex>(new VectorIndex(std::move(*store), std::move(log)));
}

// Close joins the refresh thread, which works on this object through a captured pointer and so
// must end before it does.
VectorIndex::~VectorIndex() { (void)Close(); }

// The pointers are not owned. CollectItems copies them under the lock and uses them after
// releasing it, so the objects must outlive a refresh in progress.
void VectorIndex::SetSources(EpisodicMemory* episodic, NoteStore* notes, DocReader* docs) {
  MutexLock lock(mu_);
  episodic_ = episodic;
  notes_ = notes;
  docs_ = docs;
}

void VectorIndex::SetEmbedder(std::shared_ptr<Embedder> embedder) {
  MutexLock lock(mu_);
  embedder_ = std::move(embedder);
}

void VectorIndex::SetSettings(SemanticSettingsFunc fn) {
  MutexLock lock(mu_);
  // Held through a shared pointer so that Config can keep the function alive and call it unlocked,
  // even while it is being replaced here.
  settings_ = fn ? std::make_shared<const SemanticSettingsFunc>(std::move(fn)) : nullptr;
}

talven::Status VectorIndex::Close() {
  std::thread worker;
  {
    MutexLock lock(mu_);
    if (closed_) return OK();
    closed_ = true;
    if (cancel_) cancel_();
    // Taken out under the lock but joined after it is released: the thread needs mu_ to finish, so
    // joining while holding it would deadlock.
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
  // The store closes after the join, because a refresh may be writing to it until then.
  return store_->Close();
}

SemanticConfig VectorIndex::Config() const {
  std::shared_ptr<const SemanticSettingsFunc> fn;
  {
    ReaderLock lock(mu_);
    fn = settings_;
  }
  if (!fn) return SemanticConfig{false, "", "", 0.5, 0};
  return (*fn)().Normalized();  // called outside the lock
}

bool VectorIndex::Ready() const {
  if (!Config().Ready()) return false;
  ReaderLock lock(mu_);
  return embedder_ != nullptr && !closed_;
}

SemanticStatus VectorIndex::Status() const {
  // Read before mu_ is taken below, since Config locks it too and runs the settings callback.
  SemanticConfig cfg = Config();
  VectorStore::Counts counts = store_->Stats(cfg.model);
  SemanticStatus s;
  s.enabled = cfg.enabled;
  s.provider = cfg.provider;
  s.model = cfg.model;
  s.weight = cfg.weight;
  s.top_k = cfg.top_k;
  s.indexed = counts.model;
  s.total = counts.total;
  s.loading = store_->Loading();
  ReaderLock lock(mu_);
  // Repeats the test of Ready() because calling that here would lock mu_ a second time.
  s.ready = cfg.Ready() && embedder_ != nullptr && !closed_;
  s.running = running_;
  s.done = done_;
  s.planned = plan_;
  s.sources = last_src_;
  s.embedded = last_embed_;
  s.deleted = last_del_;
  s.last_run_at = last_at_;
  s.last_error = last_err_;
  return s;
}

// The message stays visible in Status until another error replaces it or a refresh succeeds.
void VectorIndex::NoteError(const Error& err) {
  MutexLock lock(mu_);
  last_err_ = err.message();
}

Result<std::vector<SemanticHit>> VectorIndex::Search(const Context& ctx, std::string_view query,
                                                     int top_k) {
  if (!Ready()) return Fail(ErrSemanticDisabled);
  // Said before the query is embedded: an empty answer would pass for "no
  // match" while the stored vectors are not in yet.
  if (store_->Loading()) return Fail(ErrSemanticLoading);
  std::string_view q = text::TrimSpace(query);
  if (q.empty()) return std::vector<SemanticHit>{};
  SemanticConfig cfg = Config();
  std::shared_ptr<Embedder> embedder;
  {
    ReaderLock lock(mu_);
    embedder = embedder_;
  }
  // Tested again because SetEmbedder may have cleared it since Ready() looked.
  if (!embedder) return Fail(ErrSemanticDisabled);
  auto vecs = embedder->Embed(ctx, cfg.provider, cfg.model, {std::string(q)});
  if (!vecs) {
    NoteError(vecs.error());
    return Fail(vecs.error().Wrap("semantic: embed query"));
  }
  if (vecs->empty() || vecs->front().empty()) {
    Error err = Error::New("embedding provider returned no vector");
    NoteError(err);
    return Fail(err);
  }
  std::vector<float> qv = std::move(vecs->front());
  NormalizeVec(&qv);
  // A request for 0 or fewer hits gets 10, and one for 200 gets 50.
  if (top_k <= 0) top_k = kDefaultSearchTopK;
  top_k = std::min(top_k, kMaxSearchTopK);
  std::vector<SemanticHit> out;
  for (VecHit& h : store_->Search(cfg.model, qv, top_k)) {
    // The score filter comes after the top-k cut, so the answer may hold fewer than top_k hits, or
    // none.
    if (h.score >= kSemanticMinScore) out.push_back({std::move(h.id), h.score});
  }
  return out;
}

talven::Status VectorIndex::StartRefresh() {
  if (!Ready()) return Fail(ErrSemanticDisabled);
  SemanticConfig cfg = Config();
  std::thread previous;
  std::optional<Error> refused;
  {
    MutexLock lock(mu_);
    if (closed_ || !embedder_) return Fail(ErrSemanticDisabled);
    if (running_) return Fail(ErrSemanticBusy);
    // Set in the same locked section that tests it, so two callers cannot both start a refresh.
    running_ = true;
    plan_ = done_ = 0;
    previous = std::move(worker_);  // a finished task, joined below
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kSemanticRefreshTimeout);
    cancel_ = cancel;
    // Started with mu_ held, so the new thread cannot reach its final locked step, which clears
    // running_ and cancel_, before worker_ is stored. The config and embedder are copies, and
    // later changes to either do not affect this run.
    auto t = StartThread("semantic refresh", [this, ctx, cfg, embedder = embedder_]() mutable {
      RunRefresh(ctx, cfg, embedder);
    });
    if (t) {
      worker_ = std::move(*t);
    } else {
      refused = t.error();
      running_ = false;
      cancel_();
      cancel_ = nullptr;
    }
  }
  // The join is short: running_ was false, which the earlier thread sets only in its last locked
  // step.
  if (previous.joinable()) previous.join();
  if (refused) {
    // A WaitRefresh caller may have seen running_ true during the failed start; with no thread to
    // wake it, this does.
    idle_.notify_all();
    return Fail(*refused);
  }
  return OK();
}

void VectorIndex::WaitRefresh() {
  MutexLock lock(mu_);
  idle_.wait(mu_, [&]() REQUIRES(mu_) { return !running_; });
}

void VectorIndex::RunRefresh(Context ctx, SemanticConfig cfg, std::shared_ptr<Embedder> embedder) {
  // Kept apart from the result because a failed Result carries no counts; the warning can still
  // tell how much was embedded before the error.
  RefreshStats progress;
  auto stats = Reconcile(ctx, cfg, *embedder, &progress);
  if (!stats) {
    log_->Warn("semantic index refresh failed", "embedded", progress.embedded, "sources",
               progress.sources, "error", stats.error());
  } else {
    log_->Info("semantic index refresh complete", "sources", stats->sources, "embedded",
               stats->embedded, "reused", stats->reused, "deleted", stats->deleted);
  }
  MutexLock lock(mu_);
  running_ = false;
  plan_ = done_ = 0;
  cancel_ = nullptr;
  idle_.notify_all();
}

void VectorIndex::SetPlan(int64_t n) {
  MutexLock lock(mu_);
  plan_ = n;
  done_ = 0;
}

void VectorIndex::AddDone(int64_t n) {
  MutexLock lock(mu_);
  done_ += n;
}

std::vector<VecItem> VectorIndex::CollectItems() {
  EpisodicMemory* episodic;
  NoteStore* notes;
  DocReader* docs;
  {
    ReaderLock lock(mu_);
    episodic = episodic_;
    notes = notes_;
    docs = docs_;
  }
  std::vector<VecItem> items;
  if (episodic) {
    for (const EpisodePtr& ep : episodic->List(0, UnixSeconds(Now()))) {
      if (ep->id.empty() || text::TrimSpace(ep->task_desc).empty()) continue;
      std::string txt = ep->task_desc;
      // Tags join the embedded text: "fix login" tagged web and auth becomes "fix login web auth".
      // A change of tags therefore changes the hash as well.
      if (!ep->TagList().empty()) {
        txt += ' ';
        txt += text::Join(ep->TagList(), " ");
      }
      items.push_back({"episode:" + ep->id, std::move(txt)});
    }
  }
  if (notes) {
    for (const NotePtr& n : notes->All()) {
      if (n->id.empty() || text::TrimSpace(n->content).empty()) continue;
      items.push_back({"note:" + n->id, n->content});
    }
  }
  if (docs) {
    auto list = docs->List();
    if (!list) {
      log_->Warn("semantic index: list docs failed", "error", list.error());
    } else {
      for (const DocInfo& d : *list) {
        auto content = docs->Get(d.name);
        if (!content) continue;
        std::string_view body = text::TrimSpace(*content);
        if (!body.empty()) items.push_back({"doc:" + d.name, std::string(body)});
      }
    }
  }
  // Clipped before Reconcile hashes the text, so an edit wholly beyond the limit does not cause a
  // new embedding.
  for (VecItem& it : items) it.text = ClipRunes(it.text, kMaxEmbedRunes);
  // Ordering by id makes the batches independent of the order in which the sources list their
  // entries.
  std::stable_sort(items.begin(), items.end(),
                   [](const VecItem& a, const VecItem& b) { return a.id < b.id; });
  return items;
}

Result<RefreshStats> VectorIndex::Reconcile(const Context& ctx, const SemanticConfig& cfg,
                                            Embedder& embedder, RefreshStats* progress) {
  std::vector<VecItem> items = CollectItems();
  auto before = store_->Snapshot(cfg.model);
  std::unordered_set<std::string> live;
  std::vector<const VecItem*> plan;
  std::vector<std::string> hashes;
  RefreshStats& st = *progress;
  st.sources = std::ssize(items);
  for (const VecItem& it : items) {
    live.insert(it.id);
    std::string h = VecHash(cfg.model, it.text);
    auto old = before.find(it.id);
    // The hash covers both model and text, so a match means the stored vector still fits and the
    // embedding call can be spared.
    if (old != before.end() && old->second == h) {
      ++st.reused;
      continue;
    }
    // Points into items, which must not change from here on. plan and hashes grow together, so the
    // same index serves both.
    plan.push_back(&it);
    hashes.push_back(std::move(h));
  }
  SetPlan(std::ssize(plan));
  // The last batch takes what is left: were the limit 4, ten texts would go out as 4, 4 and 2.
  // Batches already stored are not undone when a later one fails, and the next run can reuse them
  // by hash.
  for (size_t at = 0; at < plan.size(); at += kMaxEmbedBatch) {
    if (ctx.Done()) return Fail(ctx.Err());
    size_t n = std::min(kMaxEmbedBatch, plan.size() - at);
    std::vector<std::string> texts;
    for (size_t i = 0; i < n; ++i) texts.push_back(plan[at + i]->text);
    auto vecs = embedder.Embed(ctx, cfg.provider, cfg.model, texts);
    if (!vecs) {
      NoteError(vecs.error());
      return Fail(vecs.error().Wrap("semantic: embed batch"));
    }
    // Vectors are matched to texts by position, so a differing count would pair them with the
    // wrong ids.
    if (vecs->size() != texts.size()) {
      Error err =
          Errorf("embedding provider returned {} vectors for {} texts", vecs->size(), texts.size());
      NoteError(err);
      return Fail(err);
    }
    for (size_t i = 0; i < n; ++i) {
      if (auto up =
              store_->Upsert(plan[at + i]->id, cfg.model, hashes[at + i], std::move((*vecs)[i]));
          !up) {
        NoteError(up.error());
        return Fail(up.error());
      }
      ++st.embedded;
    }
    AddDone(static_cast<int64_t>(n));
  }
  // Reached only after every batch succeeded. live holds the reused ids as well as the newly
  // embedded ones, so unchanged items are not taken for removed ones.
  auto deleted = store_->Prune(cfg.model, live);
  if (!deleted) {
    NoteError(deleted.error());
    return Fail(deleted.error());
  }
  st.deleted = *deleted;
  // These fields are published together and only on success, so after a failed run Status still
  // shows the counts of the last complete one.
  MutexLock lock(mu_);
  last_at_ = Now();
  last_err_.clear();
  last_embed_ = st.embedded;
  last_del_ = st.deleted;
  last_src_ = st.sources;
  return st;
}

}  // namespace talven::memory
