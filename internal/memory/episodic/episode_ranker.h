// An in-memory copy of what the episode full-text table knows about each row
// (its tokens, their counts, the row's length) that ranks a query of quoted
// one-token phrases joined by OR exactly as bm25() with no weights does over
// that table, and keeps the same rows SQLite keeps under "ORDER BY rank
// LIMIT n" (lowest rowids first among equal ranks).
//
// SQLite has to score every match before it can cut to the limit, a few
// microseconds a row; for a word held by a quarter of a large store that is
// tens of milliseconds a search. Here the same sums take a few nanoseconds a
// row. The text is cut into tokens by the table's own tokenizer, taken from
// the connection, so both sides agree on every token; the arithmetic is done
// in the same order as bm25() so the ranks are the same doubles.
//
// Owned by the episode index and used only under its connection lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace talven::memory {

class EpisodeRanker {
 public:
  // The table's default tokenizer from the connection; an error when the
  // connection has no full-text module.
  static Result<std::unique_ptr<EpisodeRanker>> Create(sqlite3* db);
  EpisodeRanker(const EpisodeRanker&) = delete;
  EpisodeRanker& operator=(const EpisodeRanker&) = delete;
  // Must run before the connection closes.
  ~EpisodeRanker();

  void clear();
  // Adds the row's content; the row must not be held (Remove it first).
  // False for a rowid this ranker cannot hold (the caller then drops it).
  bool Put(int64_t rowid, std::string_view task, std::string_view tags);
  // Removes a held row, given the content it was put with.
  void Remove(int64_t rowid, std::string_view task, std::string_view tags);
  bool Holds(int64_t rowid) const {
    return rowid > 0 && static_cast<uint64_t>(rowid) < doc_of_.size() &&
           doc_of_[static_cast<size_t>(rowid)] != kNoDoc;
  }
  size_t rows() const { return live_; }
  // Releases spare capacity (after a fill).
  void Shrink();

  // Rowid to rank for the phrases (each made of one token once cut), the
  // best limit rows; none when a phrase cuts into no token or several, or
  // into one too long to be held here, which only the full-text table can
  // answer.
  std::optional<std::vector<std::pair<int64_t, double>>> Top(
      const std::vector<std::string>& phrases, int64_t limit);

 private:
  static constexpr uint32_t kNoDoc = UINT32_MAX;
  EpisodeRanker(fts5_tokenizer api, Fts5Tokenizer* tok) : api_(api), tok_(tok) {}
  // Appends the tokens of text (cut as a document or as a query) to *out.
  void Cut(std::string_view text, int flags, std::vector<std::string>* out) const;
  // Appends the ids of a document's tokens to *out, adding new ones when
  // add; kNoDoc for one not held (too long, or unknown when not add).
  void CutIDs(std::string_view text, bool add, std::vector<uint32_t>* out);
  uint32_t TokenID(std::string_view token, bool add);
  // Drops the postings of removed rows once they outnumber the live ones.
  void CompactIfDue();
  // The held tokens, numbered in the order they came: their bytes end to
  // end, found through an open-addressed table of numbers at most half
  // full. Most rows bring a token no other row has (a number, a name), and
  // each costs its bytes and about a dozen more here, against five times
  // that as a hash map node holding a string.
  class Vocabulary {
   public:
    // The token's number; kNoDoc when not held.
    uint32_t Find(std::string_view token) const;
    // Holds a token not held yet; its number.
    uint32_t Add(std::string_view token);
    void clear();
    void Shrink();

   private:
    std::string_view Token(uint32_t id) const {
      const uint32_t begin = id == 0 ? 0 : ends_[id - 1];
      return std::string_view(bytes_).substr(begin, ends_[id] - begin);
    }
    // The bucket of the token or the empty one where it would go.
    size_t Bucket(std::string_view token) const;
    std::string bytes_;
    std::vector<uint32_t> ends_;   // per number: where its bytes end
    std::vector<uint32_t> table_;  // number + 1 per bucket, 0 when empty; a power of two long
  };

  // A run of postings of a list, with what bounds the rank of any row in
  // it: a one-token query skips every run that cannot beat the rows it
  // keeps, so a word held by a quarter of a million rows costs a look at
  // each run instead of each row. A removed row's posting keeps counting
  // here until a compaction, which keeps the bounds bounds.
  struct Block {
    uint32_t at = 0;        // where its first posting starts in the bytes
    uint32_t doc_base = 0;  // the document value before it (see List)
    uint32_t postings = 0;
    uint32_t max_count = 0;
    uint32_t min_length = UINT32_MAX;
    uint32_t min_rowid = UINT32_MAX;
  };
  static constexpr uint32_t kBlockPostings = 128;
  // A token's postings: (document number, count) pairs in ascending
  // document order, each number as its distance from the previous one plus
  // one and both as base-128 varints: a row of a dozen tokens costs a few
  // dozen bytes. Removed rows stay in the bytes until a compaction; they
  // are skipped while reading and not counted in live.
  struct List {
    std::string bytes;
    std::vector<Block> blocks;  // kBlockPostings postings each, the last one filling
    uint32_t live = 0;          // live rows holding the token
    uint32_t next_doc = 0;      // one past the last document appended
  };
  // Appends a posting of a held document.
  void Append(List* list, uint32_t doc, uint32_t count) const;
  // Calls fn(doc, count) for each live posting (of one block).
  template <class F>
  void EachPosting(const List& list, F&& fn) const;
  template <class F>
  void EachPostingIn(const List& list, size_t block, F&& fn) const;
  struct Ranked {
    double rank;
    int64_t rowid;
    uint32_t doc;
  };
  // Keeps the limit best of the ranked rows seen so far in *best, a heap
  // whose front is the worst kept.
  void Keep(std::vector<Ranked>* best, size_t limit, double rank, uint32_t doc) const;
  // One phrase's term of bm25(): idf[i] weighted by the count f of phrase i
  // in a row of length d.
  struct BM25Terms {
    std::vector<double> idf;
    double avgdl = 0;
    double operator()(size_t i, double f, double d) const {
      const double k1 = 1.2;
      const double b = 0.75;
      return idf[i] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * d / avgdl)));
    }
  };
  // The held list of each phrase's one token (null when unknown); false
  // when a phrase is no single held token.
  bool QueryLists(const std::vector<std::string>& phrases, std::vector<const List*>* lists) const;
  // Top() when only the phrase only has rows, and when several do.
  void TopOfOne(const List& l, size_t only, const BM25Terms& term, size_t keep_at_most,
                std::vector<Ranked>* best) const;
  void TopOfMany(const std::vector<const List*>& lists, const BM25Terms& term, size_t keep_at_most,
                 std::vector<Ranked>* best);
  // A document: a row as it was put. Its number is its place in docs_;
  // a row put again gets a new number, so every list stays in ascending
  // order. rowid 0: removed.
  struct Doc {
    uint32_t rowid = 0;
    uint32_t length = 0;  // tokens in all indexed columns
  };

  fts5_tokenizer api_;
  Fts5Tokenizer* tok_;
  Vocabulary vocab_;
  std::vector<List> lists_;  // by token id
  std::vector<Doc> docs_;
  std::vector<uint32_t> doc_of_;   // by rowid: the row's document, kNoDoc when not held
  std::vector<uint32_t> put_ids_;  // scratch of Put and Remove
  std::vector<int32_t> row_of_;    // top()'s scratch: document to matched row, -1 when none
  size_t live_ = 0;
  size_t dead_ = 0;  // removed documents whose postings are still in the lists
  int64_t total_length_ = 0;
};

}  // namespace talven::memory
