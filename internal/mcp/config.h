// One entry of the MCP server registry ("mcp_registry.json"): how to reach a
// server, as a local program spoken to over its standard streams ("stdio") or
// as a remote endpoint over HTTP ("http"), with its normalisation, validation
// and one-line description, and the JSON form of the registry file.
//
// Plain values; safe to copy between threads.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace talven::mcp {

// "mcp server not found", "mcp server already exists", "invalid mcp server
// config": tested by identity through wrapping.
extern const Error ErrNotFound;
extern const Error ErrExists;
extern const Error ErrInvalidConfig;

// Transport kinds.
using Transport = std::string;
inline constexpr std::string_view kTransportStdio = "stdio";
inline constexpr std::string_view kTransportHTTP = "http";

struct ServerConfig {
  std::string name;
  std::string transport;  // as the user wrote it; TransportKind reads it
  std::string command;    // stdio only
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // "secret:<name>" values name a stored secret
  std::string work_dir;                    // stdio only
  std::string url;                         // http only
  std::map<std::string, std::string> headers;
  int64_t timeout_seconds = 0;  // http only; 0: the transport's default

  // Trimmed and lower-cased; "" and "stdio" give "stdio"; "http", "sse" and
  // "streamable-http" give "http"; anything else stays as it is (and fails
  // Validate).
  Transport TransportKind() const;
  bool IsRemote() const { return TransportKind() == kTransportHTTP; }
  // A copy with name, command, url and work_dir trimmed.
  ServerConfig Normalize() const;
  // Every failure wraps ErrInvalidConfig.
  Status Validate() const;
  // "http <url>" (credentials in the URL hidden) or "stdio <command> <args>".
  std::string Describe() const;
};

// The name rule of the registry, applied to the trimmed name (names::Check
// with any script): not blank; no blank, control character (U+0000-U+001F,
// U+007F-U+009F), line or paragraph separator, mark that reorders text,
// "/" or "\\". Dots, "__", quotes and any script are taken; no length limit.
// The error quotes the name and says why: "mcp: invalid name "a\u200fb"
// (invalid mcp server config): holds a mark that reorders text".
Status ValidateServerName(std::string_view name);

// The name rule for the tools a server lists, which reach the planner's
// prompt as written: names::kPlain (1 to 128 ASCII letters, digits, "_",
// "-", "." and "/"). The error quotes the name (its first 128 characters)
// and says why: "mcp: invalid tool name "read file": holds a blank".
Status ValidateToolName(std::string_view name);

// A tool a server lists that the agent is not given, and why (shown to the
// user as written).
struct RefusedTool {
  std::string name;  // as the server lists it
  std::string reason;
};

// The parts of an endpoint URL that validation and the remote transport need.
struct EndpointURL {
  std::string scheme;    // lower case
  std::string host;      // as written, with its port
  std::string hostname;  // without port or brackets
};
// Parses an absolute URL the way the registry reads one; the error text is
// `parse "<url>": <reason>` with the URL's credentials hidden.
Result<EndpointURL> ParseEndpointURL(std::string_view raw);

// The registry file: a JSON array of entries. Keys match without regard to
// case, unknown keys are ignored; "null" is an empty registry.
Result<std::vector<ServerConfig>> ParseRegistry(std::string_view text);
// Indented by two blanks, no trailing line break; every key but "name" is
// left out when empty.
std::string MarshalRegistry(const std::vector<ServerConfig>& list);

}  // namespace talven::mcp
