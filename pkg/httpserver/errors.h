// Errors of the HTTP server layer that callers test by identity.
#pragma once

#include "pkg/base/error.h"

namespace talven::httpserver {

// Serve returns it after Shutdown or Close.
extern const Error ErrServerClosed;  // "http: Server closed"
// A read past the request's body limit.
extern const Error ErrBodyTooLarge;  // "http: request body too large"
// A write to a response whose status (1xx, 204, 304) carries no body.
extern const Error
    ErrBodyNotAllowed;  // "http: request method or response status code does not allow body"
// More bytes written than the Content-Length the handler declared.
extern const Error ErrContentLength;  // "http: wrote more than the declared Content-Length"
// A use of the response writer after its connection went to a WebSocket.
extern const Error ErrHijacked;  // "http: connection has been hijacked"
// A read or write deadline passed.
extern const Error ErrTimeout;  // "i/o timeout"
// The peer closed the connection in the middle of a message.
extern const Error ErrUnexpectedEOF;  // "unexpected EOF"
// The writer cannot hand its connection over (recorders, plain wrappers).
extern const Error ErrNotSupported;  // "http: feature not supported by this response writer"
// A WebSocket whose connection is closed (locally, by the peer, or with its server).
extern const Error ErrWebSocketClosed;  // "websocket: close sent"

}  // namespace talven::httpserver
