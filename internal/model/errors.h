// Named errors of the model package. Callers test them by identity with Is(),
// through any number of wrappings; the texts are what the errors print.
#pragma once

#include "pkg/base/error.h"

namespace talven::model {

extern const Error ErrAllFailed;         // "all model providers failed"
extern const Error ErrModelNotFnd;       // "model not found"
extern const Error ErrNoModels;          // "no models configured"
extern const Error ErrContextDone;       // "context cancelled"
extern const Error ErrStreamIdle;        // "model: read idle timeout"
extern const Error ErrContextTooLong;    // "model: context too long"
extern const Error ErrNoEmbedModel;      // "model: embedding model not configured"
extern const Error ErrFileTooLarge;      // "file exceeds 64 MiB limit"
extern const Error ErrUnsupportedImage;  // "unsupported image format (allow: jpeg, png, gif, webp)"
extern const Error ErrEmptyFile;         // "empty file"
extern const Error ErrFileNotFound;      // "file not found"

// "model: stream line too long": a streamed line past the router's limit ended
// the read, and the answer is cut there. Not the provider's failure.
extern const Error ErrStreamLineTooLong;

}  // namespace talven::model
