/*
 * Defines the sentinels that callers look for with Is. Wrapping code puts a sentinel's message()
 * at the front of its own text, as in "bad sender: ...", so rewording one here also changes those
 * messages and a channel's last_error.
 */
#include "internal/channel/errors.h"

namespace talven::channel {

const Error ErrNotFound = Error::Sentinel("channel not found");
const Error ErrDisabled = Error::Sentinel("channel disabled");
const Error ErrInboundDisabled = Error::Sentinel("channel inbound disabled (no secret configured)");
const Error ErrBadSignature = Error::Sentinel("bad signature");
const Error ErrStaleTimestamp = Error::Sentinel("timestamp outside tolerance window");
const Error ErrReplay = Error::Sentinel("replayed request");
const Error ErrQueueFull = Error::Sentinel("channel queue full");
const Error ErrTextTooLong = Error::Sentinel("text too long");
const Error ErrBadSender = Error::Sentinel("bad sender");
const Error ErrBadBody = Error::Sentinel("bad request body");
const Error ErrUnavailable = Error::Sentinel("channel manager closed");

}  // namespace talven::channel
