/*
 * Defines the HTTP layer's fixed errors, one object each for the whole program, since callers test
 * them by identity and not by text. Including the header matters: a const at namespace scope is
 * private to its source file unless an extern declaration came first.
 */
#include "pkg/httpserver/errors.h"

namespace talven::httpserver {

const Error ErrServerClosed = Error::Sentinel("http: Server closed");
const Error ErrBodyTooLarge = Error::Sentinel("http: request body too large");
const Error ErrBodyNotAllowed =
    Error::Sentinel("http: request method or response status code does not allow body");
const Error ErrContentLength = Error::Sentinel("http: wrote more than the declared Content-Length");
const Error ErrHijacked = Error::Sentinel("http: connection has been hijacked");
const Error ErrTimeout = Error::Sentinel("i/o timeout");
const Error ErrUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error ErrNotSupported =
    Error::Sentinel("http: feature not supported by this response writer");
const Error ErrWebSocketClosed = Error::Sentinel("websocket: close sent");

}  // namespace talven::httpserver
