#include "internal/memory/episodic/episode_ranker.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "internal/memory/episodic/episode_codec.h"
#include "pkg/base/text.h"

namespace talven::memory {

namespace {

// The full-text index keeps at most this many bytes of a token, on both the
// document and the query side.
constexpr size_t kMaxTokenBytes = 32768;
// A longer token is counted in its row's length but has no postings here: a
// run of CJK text is one token, most of them held by a single row, and their
// text would cost more than everything else a row keeps. A phrase naming one
// is left to the full-text table.
constexpr size_t kMaxHeldTokenBytes = 32;

struct CutState {
  std::vector<std::string>* out;
};

int OnToken(void* ctx, int /*flags*/, const char* token, int n, int /*start*/, int /*end*/) {
  auto* s = static_cast<CutState*>(ctx);
  s->out->emplace_back(token, std::min(static_cast<size_t>(n), kMaxTokenBytes));
  return SQLITE_OK;
}

template <class F>
int Deliver(void* ctx, int /*flags*/, const char* token, int n, int /*start*/, int /*end*/) {
  (*static_cast<F*>(ctx))(
      std::string_view(token, std::min(static_cast<size_t>(n), kMaxTokenBytes)));
  return SQLITE_OK;
}

}  // namespace

Result<std::unique_ptr<EpisodeRanker>> EpisodeRanker::Create(sqlite3* db) {
  fts5_api* fts = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(stmt, 1, &fts, "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(stmt) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK || !fts) return Fail(Error::New("full-text module unavailable"));
  void* user = nullptr;
  fts5_tokenizer api{};
  // The table names no tokenizer, so it cuts with the default one, made with
  // no arguments.
  if (fts->xFindTokenizer(fts, "unicode61", &user, &api) != SQLITE_OK || !api.xCreate) {
    return Fail(Error::New("full-text tokenizer unavailable"));
  }
  Fts5Tokenizer* tok = nullptr;
  if (api.xCreate(user, nullptr, 0, &tok) != SQLITE_OK || !tok) {
    return Fail(Error::New("full-text tokenizer create failed"));
  }
  return std::unique_ptr<EpisodeRanker>(new EpisodeRanker(api, tok));
}

EpisodeRanker::~EpisodeRanker() {
  if (tok_) api_.xDelete(tok_);
}

void EpisodeRanker::Cut(std::string_view text, int flags, std::vector<std::string>* out) const {
  if (text.empty()) return;
  CutState s{out};
  (void)api_.xTokenize(tok_, &s, flags, text.data(), static_cast<int>(text.size()), OnToken);
}

void EpisodeRanker::CutIDs(std::string_view text, bool add, std::vector<uint32_t>* out) {
  if (text.empty()) return;
  auto put = [&](std::string_view token) { out->push_back(TokenID(token, add)); };
  (void)api_.xTokenize(tok_, &put, FTS5_TOKENIZE_DOCUMENT, text.data(),
                       static_cast<int>(text.size()), Deliver<decltype(put)>);
}

uint32_t EpisodeRanker::TokenID(std::string_view token, bool add) {
  if (token.size() > kMaxHeldTokenBytes) return kNoDoc;
  const uint32_t found = vocab_.Find(token);
  if (found != kNoDoc || !add) return found;
  const uint32_t id = vocab_.Add(token);
  lists_.emplace_back();
  return id;
}

size_t EpisodeRanker::Vocabulary::Bucket(std::string_view token) const {
  const size_t mask = table_.size() - 1;
  for (size_t b = std::hash<std::string_view>{}(token)&mask;; b = (b + 1) & mask) {
    if (table_[b] == 0 || Token(table_[b] - 1) == token) return b;
  }
}

uint32_t EpisodeRanker::Vocabulary::Find(std::string_view token) const {
  if (table_.empty()) return kNoDoc;
  const uint32_t at = table_[Bucket(token)];
  return at == 0 ? kNoDoc : at - 1;
}

uint32_t EpisodeRanker::Vocabulary::Add(std::string_view token) {
  const auto id = static_cast<uint32_t>(ends_.size());
  if (2 * (ends_.size() + 1) > table_.size()) {
    // Twice the size, every number placed again.
    table_.assign(std::max<size_t>(64, 2 * table_.size()), 0);
    for (uint32_t i = 0; i < id; ++i) table_[Bucket(Token(i))] = i + 1;
  }
  bytes_.append(token);
  ends_.push_back(static_cast<uint32_t>(bytes_.size()));
  table_[Bucket(token)] = id + 1;
  return id;
}

void EpisodeRanker::Vocabulary::clear() {
  bytes_.clear();
  ends_.clear();
  table_.clear();
}

void EpisodeRanker::Vocabulary::Shrink() {
  bytes_.shrink_to_fit();
  ends_.shrink_to_fit();
}

namespace {

void PutVarint(std::string* out, uint32_t v) { ByteWriter(out).Varint(v); }

uint32_t GetVarint(const unsigned char*& p) {
  uint32_t v = *p & 0x7F;
  for (int shift = 7; *p++ & 0x80; shift += 7) v |= static_cast<uint32_t>(*p & 0x7F) << shift;
  return v;
}

}  // namespace

template <class F>
void EpisodeRanker::EachPosting(const List& list, F&& fn) const {
  const auto* p = reinterpret_cast<const unsigned char*>(list.bytes.data());
  const auto* end = p + list.bytes.size();
  uint32_t doc = 0;
  while (p < end) {
    doc += GetVarint(p);
    const uint32_t count = GetVarint(p);
    if (docs_[doc - 1].rowid != 0) fn(doc - 1, count);
  }
}

template <class F>
void EpisodeRanker::EachPostingIn(const List& list, size_t block, F&& fn) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(list.bytes.data());
  const auto* p = bytes + list.blocks[block].at;
  const auto* end = block + 1 < list.blocks.size() ? bytes + list.blocks[block + 1].at
                                                   : bytes + list.bytes.size();
  uint32_t doc = list.blocks[block].doc_base;
  while (p < end) {
    doc += GetVarint(p);
    const uint32_t count = GetVarint(p);
    if (docs_[doc - 1].rowid != 0) fn(doc - 1, count);
  }
}

void EpisodeRanker::Append(List* l, uint32_t doc, uint32_t count) const {
  if (l->blocks.empty() || l->blocks.back().postings == kBlockPostings) {
    l->blocks.push_back({.at = static_cast<uint32_t>(l->bytes.size()), .doc_base = l->next_doc});
  }
  Block& b = l->blocks.back();
  ++b.postings;
  b.max_count = std::max(b.max_count, count);
  b.min_length = std::min(b.min_length, docs_[doc].length);
  b.min_rowid = std::min(b.min_rowid, docs_[doc].rowid);
  PutVarint(&l->bytes, doc + 1 - l->next_doc);
  PutVarint(&l->bytes, count);
  l->next_doc = doc + 1;
}

void EpisodeRanker::clear() {
  vocab_.clear();
  lists_.clear();
  docs_.clear();
  doc_of_.clear();
  live_ = 0;
  dead_ = 0;
  total_length_ = 0;
}

void EpisodeRanker::Shrink() {
  for (List& l : lists_) {
    l.bytes.shrink_to_fit();
    l.blocks.shrink_to_fit();
  }
  lists_.shrink_to_fit();
  vocab_.Shrink();
  docs_.shrink_to_fit();
  doc_of_.shrink_to_fit();
}

bool EpisodeRanker::Put(int64_t rowid, std::string_view task, std::string_view tags) {
  if (rowid <= 0 || rowid >= int64_t{1} << 31 || Holds(rowid)) return false;
  const auto row = static_cast<size_t>(rowid);
  // Rowids are dense (SQLite gives the next one above the largest); one far
  // beyond the rows held would cost a table this size.
  if (row >= doc_of_.size()) {
    if (row > 2 * (live_ + dead_) + 65536) return false;
    doc_of_.resize(row + 1, kNoDoc);
  }
  std::vector<uint32_t>& ids = put_ids_;
  ids.clear();
  CutIDs(task, true, &ids);
  CutIDs(tags, true, &ids);
  const auto doc = static_cast<uint32_t>(docs_.size());
  docs_.push_back({static_cast<uint32_t>(rowid), static_cast<uint32_t>(ids.size())});
  doc_of_[row] = doc;
  std::sort(ids.begin(), ids.end());  // the unheld tokens (kNoDoc) last
  for (size_t i = 0; i < ids.size() && ids[i] != kNoDoc;) {
    size_t j = i;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    List& l = lists_[ids[i]];
    Append(&l, doc, static_cast<uint32_t>(j - i));
    ++l.live;
    i = j;
  }
  ++live_;
  total_length_ += static_cast<int64_t>(ids.size());
  return true;
}

void EpisodeRanker::Remove(int64_t rowid, std::string_view task, std::string_view tags) {
  if (!Holds(rowid)) return;
  uint32_t& slot = doc_of_[static_cast<size_t>(rowid)];
  Doc& d = docs_[slot];
  slot = kNoDoc;
  std::vector<uint32_t>& ids = put_ids_;
  ids.clear();
  CutIDs(task, false, &ids);
  CutIDs(tags, false, &ids);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (uint32_t id : ids) {
    if (id != kNoDoc && lists_[id].live > 0) --lists_[id].live;
  }
  total_length_ -= d.length;
  d = Doc{};
  --live_;
  ++dead_;
  CompactIfDue();
}

void EpisodeRanker::CompactIfDue() {
  if (dead_ < 1024 || dead_ < live_) return;
  for (List& l : lists_) {
    List kept;
    kept.live = l.live;
    EachPosting(l, [&](uint32_t doc, uint32_t count) { Append(&kept, doc, count); });
    l = std::move(kept);
  }
  dead_ = 0;
}

bool EpisodeRanker::QueryLists(const std::vector<std::string>& phrases,
                               std::vector<const List*>* lists) const {
  // The phrases as the query text names them: trimmed, empty ones dropped.
  std::vector<std::string> tokens;
  for (const std::string& raw : phrases) {
    std::string_view phrase = text::TrimSpace(raw);
    if (phrase.empty()) continue;
    if (phrase.find('"') != std::string_view::npos) return false;
    tokens.clear();
    Cut(phrase, FTS5_TOKENIZE_QUERY, &tokens);
    if (tokens.size() != 1 || tokens[0].size() > kMaxHeldTokenBytes) return false;
    const uint32_t id = vocab_.Find(tokens[0]);
    lists->push_back(id == kNoDoc ? nullptr : &lists_[id]);
  }
  return true;
}

std::optional<std::vector<std::pair<int64_t, double>>> EpisodeRanker::Top(
    const std::vector<std::string>& phrases, int64_t limit) {
  std::vector<std::pair<int64_t, double>> hits;
  std::vector<const List*> lists;
  if (!QueryLists(phrases, &lists)) return std::nullopt;
  if (lists.empty() || limit <= 0 || live_ == 0) return hits;

  // bm25() as the full-text extension computes it, operation for operation.
  BM25Terms terms;
  const size_t n_phrase = lists.size();
  const int64_t n_row = static_cast<int64_t>(live_);
  terms.avgdl = static_cast<double>(total_length_) / static_cast<double>(n_row);
  terms.idf.resize(n_phrase);
  size_t non_empty = 0, only = 0;
  for (size_t i = 0; i < n_phrase; ++i) {
    const int64_t n_hit = lists[i] ? static_cast<int64_t>(lists[i]->live) : 0;
    double v = std::log((n_row - n_hit + 0.5) / (n_hit + 0.5));
    terms.idf[i] = v <= 0.0 ? 1e-6 : v;
    if (n_hit > 0) ++non_empty, only = i;
  }
  if (non_empty == 0) return hits;
  std::vector<Ranked> best;
  const size_t keep_at_most = static_cast<size_t>(limit);
  if (non_empty == 1) {
    TopOfOne(*lists[only], only, terms, keep_at_most, &best);
  } else {
    TopOfMany(lists, terms, keep_at_most, &best);
  }
  hits.reserve(best.size());
  for (const Ranked& r : best) hits.emplace_back(r.rowid, r.rank);
  return hits;
}

void EpisodeRanker::TopOfOne(const List& l, size_t only, const BM25Terms& term, size_t keep_at_most,
                             std::vector<Ranked>* best) const {
  // A phrase a row does not hold adds +0.0 to its sum, which changes no
  // sum: with one matching phrase the rank is that phrase's term alone.
  // Each operation of term() rounds monotonically, so a row's term is at
  // most the one of its count at its block's shortest length; the bound
  // of a block is the best of those over the counts it may hold.
  constexpr uint32_t kMaxBoundCount = 16;
  for (size_t block = 0; block < l.blocks.size(); ++block) {
    const Block& blk = l.blocks[block];
    if (best->size() == keep_at_most && blk.max_count <= kMaxBoundCount) {
      double bound = 0;
      for (uint32_t c = 1; c <= blk.max_count; ++c) {
        bound = std::max(
            bound, 0.0 + term(only, static_cast<double>(c), static_cast<double>(blk.min_length)));
      }
      const double rank = -1.0 * bound;
      const Ranked& worst = best->front();
      if (rank > worst.rank || (rank == worst.rank && blk.min_rowid > worst.rowid)) continue;
    }
    EachPostingIn(l, block, [&](uint32_t doc, uint32_t count) {
      const double score =
          0.0 + term(only, static_cast<double>(count), static_cast<double>(docs_[doc].length));
      Keep(best, keep_at_most, -1.0 * score, doc);
    });
  }
}

void EpisodeRanker::TopOfMany(const std::vector<const List*>& lists, const BM25Terms& term,
                              size_t keep_at_most, std::vector<Ranked>* best) {
  const size_t n_phrase = lists.size();
  // Term frequencies per matched row, one column per phrase.
  // row_of_ is all -1 between calls; only the matched entries are reset.
  row_of_.resize(docs_.size(), -1);
  std::vector<int32_t>& row_of = row_of_;
  std::vector<uint32_t> matched;
  std::vector<double> freq;
  for (size_t i = 0; i < n_phrase; ++i) {
    if (!lists[i]) continue;
    EachPosting(*lists[i], [&](uint32_t doc, uint32_t count) {
      int32_t& r = row_of[doc];
      if (r < 0) {
        r = static_cast<int32_t>(matched.size());
        matched.push_back(doc);
        freq.resize(freq.size() + n_phrase, 0.0);
      }
      freq[static_cast<size_t>(r) * n_phrase + i] += static_cast<double>(count);
    });
  }
  for (uint32_t d : matched) row_of[d] = -1;
  for (size_t r = 0; r < matched.size(); ++r) {
    const double d = static_cast<double>(docs_[matched[r]].length);
    double score = 0.0;
    for (size_t i = 0; i < n_phrase; ++i) score += term(i, freq[r * n_phrase + i], d);
    Keep(best, keep_at_most, -1.0 * score, matched[r]);
  }
}

// Among equal ranks the full-text table yields lower rowids first and its
// limited sort keeps the earliest.
void EpisodeRanker::Keep(std::vector<Ranked>* best, size_t limit, double rank, uint32_t doc) const {
  auto before = [](const Ranked& x, const Ranked& y) {
    if (x.rank != y.rank) return x.rank < y.rank;
    return x.rowid < y.rowid;
  };
  if (best->size() < limit) {
    best->push_back({rank, docs_[doc].rowid, doc});
    std::push_heap(best->begin(), best->end(), before);
    return;
  }
  const Ranked& worst = best->front();
  if (rank > worst.rank) return;
  const int64_t rowid = docs_[doc].rowid;
  if (rank == worst.rank && rowid > worst.rowid) return;
  std::pop_heap(best->begin(), best->end(), before);
  best->back() = {rank, rowid, doc};
  std::push_heap(best->begin(), best->end(), before);
}

}  // namespace talven::memory
