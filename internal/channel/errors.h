// The error values of the chat channels, tested by identity through wrapping;
// the gateway maps each to an HTTP status.
#pragma once

#include "pkg/base/error.h"

namespace talven::channel {

extern const Error ErrNotFound;         // "channel not found"
extern const Error ErrDisabled;         // "channel disabled"
extern const Error ErrInboundDisabled;  // "channel inbound disabled (no secret configured)"
extern const Error ErrBadSignature;     // "bad signature"
extern const Error ErrStaleTimestamp;   // "timestamp outside tolerance window"
extern const Error ErrReplay;           // "replayed request"
extern const Error ErrQueueFull;        // "channel queue full"
extern const Error ErrTextTooLong;      // "text too long"
extern const Error ErrBadSender;        // "bad sender": also an empty text
extern const Error ErrBadBody;          // "bad request body": not the message object
extern const Error ErrUnavailable;      // "channel manager closed"

}  // namespace talven::channel
