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
#include <unordered_map>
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
  // Sets the row's content, replacing what the rowid held before.
  void Put(int64_t rowid, std::string_view id, std::string_view task, std::string_view tags);
  void Remove(int64_t rowid);
  size_t rows() const { return live_; }

  // Episode id to rank for the phrases (each made of one token once cut),
  // at most limit rows; none when a phrase cuts into no token or several,
  // which only the full-text table can answer.
  std::optional<std::unordered_map<std::string, double>> Top(
      const std::vector<std::string>& phrases, int64_t limit);

 private:
  EpisodeRanker(fts5_tokenizer api, Fts5Tokenizer* tok) : api_(api), tok_(tok) {}
  // Appends the tokens of text (cut as a document or as a query) to *out.
  void Cut(std::string_view text, int flags, std::vector<std::string>* out) const;
  // Appends the ids of a document's tokens to *out, adding new ones.
  void CutIDs(std::string_view text, std::vector<uint32_t>* out);
  uint32_t TokenId(std::string_view token);
  struct HashText {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // The row's length rides along so a one-word query scores its rows from
  // the posting list alone, without a read of each row's record.
  struct Posting {
    uint32_t doc;
    uint32_t count;
    uint32_t length;
  };
  struct Ranked {
    double rank;
    int64_t rowid;
    uint32_t doc;
  };
  // Keeps the limit best of the ranked rows seen so far in *best, a heap
  // whose front is the worst kept (rowids are read for kept rows only).
  void Keep(std::vector<Ranked>* best, size_t limit, double rank, uint32_t doc) const;
  struct Doc {
    int64_t rowid = 0;
    std::string id;
    int64_t length = 0;            // tokens in all indexed columns
    std::vector<uint32_t> tokens;  // distinct token ids, for removal
    bool live = false;
  };

  fts5_tokenizer api_;
  Fts5Tokenizer* tok_;
  std::unordered_map<std::string, uint32_t, HashText, std::equal_to<>> vocab_;
  std::vector<std::vector<Posting>> postings_;  // by token id
  std::vector<Doc> docs_;
  std::vector<uint32_t> free_;  // reusable doc slots
  std::unordered_map<int64_t, uint32_t> by_rowid_;
  std::vector<uint32_t> put_ids_;  // put()'s scratch
  std::vector<int32_t> row_of_;    // top()'s scratch: doc slot to matched row, -1 when none
  size_t live_ = 0;
  int64_t total_length_ = 0;
};

}  // namespace talven::memory
