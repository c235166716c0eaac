/*
 * Defines the package's sentinel errors, one object each, so that wrapped errors can be matched by
 * identity while their texts appear in messages.
 */
#include "internal/model/errors.h"

namespace talven::model {

const Error ErrAllFailed = Error::Sentinel("all model providers failed");
const Error ErrModelNotFnd = Error::Sentinel("model not found");
const Error ErrNoModels = Error::Sentinel("no models configured");
const Error ErrContextDone = Error::Sentinel("context cancelled");
const Error ErrStreamIdle = Error::Sentinel("model: read idle timeout");
const Error ErrStreamLineTooLong = Error::Sentinel("model: stream line too long");
const Error ErrContextTooLong = Error::Sentinel("model: context too long");
const Error ErrNoEmbedModel = Error::Sentinel("model: embedding model not configured");
// The limit is spelled out by hand; keep it in step with kMaxUploadFileBytes.
const Error ErrFileTooLarge = Error::Sentinel("file exceeds 64 MiB limit");
// The listed formats mirror the signatures that SniffImage accepts.
const Error ErrUnsupportedImage =
    Error::Sentinel("unsupported image format (allow: jpeg, png, gif, webp)");
const Error ErrEmptyFile = Error::Sentinel("empty file");
const Error ErrFileNotFound = Error::Sentinel("file not found");

}  // namespace talven::model
