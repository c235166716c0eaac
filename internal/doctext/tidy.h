// Text shaping shared by every document reader of this package: line tidying,
// cutting to the byte limit, and a streaming form of both that lets a reader
// stop as soon as the limit is passed instead of building the whole text.
// Pure functions, and sink objects owned by one call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talven::doctext {

// The limit actually applied: max_bytes raised to kDocExtractFloor.
size_t EffectiveLimit(int64_t max_bytes);

// A text within the limit is returned whole; a longer one is cut at a
// character boundary to at most the limit and gets the truncation note.
std::string ClampText(std::string_view text, int64_t max_bytes);

// CR LF becomes LF; blanks and tabs are removed from line ends; of each run of
// blank lines only the first stays; the whole is trimmed of white space.
std::string TidyLines(std::string_view text);

// TidyLines over text that arrives in pieces, keeping only the first `keep`
// bytes of the result while counting all of it. With keep = limit + 1 the
// kept bytes are all ClampText needs, and committed() > limit says the text
// will be cut, so the reader may stop. Pieces may split UTF-8 sequences.
class TidySink {
 public:
  explicit TidySink(size_t keep) : keep_(keep) {}
  TidySink(const TidySink&) = delete;
  TidySink& operator=(const TidySink&) = delete;

  void Add(std::string_view piece);
  // Ends the last line; call once after the last Add.
  void Finish();

  // Bytes of tidied text so far (a prefix of the final text, never trailing
  // white space), whether or not they were kept.
  size_t committed() const { return committed_; }
  bool empty() const { return committed_ == 0; }
  // The first min(committed(), keep) bytes of the tidied text.
  const std::string& kept() const { return out_; }

 private:
  // A run of white space whose bytes are kept only up to the sink's limit.
  struct Run {
    std::string bytes;
    size_t len = 0;
    void Append(std::string_view s, size_t cap);
    void Clear() { bytes.clear(), len = 0; }
  };

  void Char(std::string_view ch, char32_t r);
  void EndLine();
  void StartLine();
  void Space(const Run& run);
  void Space(std::string_view s);
  void Content(std::string_view ch);
  void Commit(std::string_view bytes, size_t len);

  size_t keep_;
  std::string out_;
  size_t committed_ = 0;
  bool started_ = false;  // some non-space character was committed
  Run gap_;               // white space after the last committed character

  std::string carry_;  // an incomplete UTF-8 sequence from the previous piece
  bool pending_cr_ = false;
  bool any_line_ = false;      // a line was passed on (the next needs a line feed)
  bool prev_blank_ = false;    // the last line passed on was blank
  bool line_content_ = false;  // the current line holds a non-space character
  Run lead_;                   // white space of the line before its content, up to
  Run lead_blanks_;            //   its last character other than blank or tab, then those
  Run trail_;                  // blanks and tabs after the line's last content
};

}  // namespace talven::doctext
