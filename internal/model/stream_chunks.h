// Reading the JSON of a provider's answer: the chunks of one stream
// (ChunkReader) and a whole answer (ReplaceLoneHalves).
//
// A provider that cuts its text by UTF-16 code units may split a character
// beyond the Basic Multilingual Plane (an emoji) into its two surrogate halves
// and send each escaped alone, at the end of one chunk and the start of the
// next ("\ud83d", then "\ude00"). A JSON reader refuses a lone half, which
// would cost both chunks. ChunkReader holds such a half back and joins it with
// its partner from the next chunk of the same text; a half that never meets
// its partner becomes U+FFFD. Internal to the model package.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/model/types.h"
#include "pkg/base/error.h"

namespace talven::model {

// Turns every escape of a lone surrogate half in a JSON text into "\ufffd",
// so that it reads as U+FFFD instead of failing the whole text.
void ReplaceLoneHalves(std::string* json_text);

// The chunks of one stream, in order; used by one thread.
class ChunkReader {
 public:
  // The delta of one chunk's JSON text; none for a chunk that does not read
  // as JSON or as a delta (skipped, as a broken chunk always was). A chunk
  // that is JSON but not an object, or that carries an "error" member, is
  // the provider's failure: its error, with the provider's message and
  // classified as the same error over HTTP (ReadErrorObject).
  Result<std::optional<StreamDelta>> Read(std::string_view payload);
  // At the end of the stream: the halves still held, as U+FFFD in their
  // fields of one last delta; none when nothing is held.
  std::optional<StreamDelta> Finish();

 private:
  // A text field of a delta: the choice's position, which text, and the tool
  // call's position for arguments.
  using FieldKey = std::tuple<size_t, int, size_t>;

  // Joins a held half with the half that opens the field's text, and turns
  // every other marked half into U+FFFD; a high half that ends the text is
  // held for the next chunk.
  void Mend(std::string* s, const FieldKey& key);
  void MendDelta(StreamDelta* d);

  std::map<FieldKey, char16_t> held_;
};

}  // namespace talven::model
