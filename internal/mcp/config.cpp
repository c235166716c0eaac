#include "internal/mcp/config.h"

#include "pkg/base/names.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/url.h"

namespace talven::mcp {

const Error ErrNotFound = Error::Sentinel("mcp server not found");
const Error ErrExists = Error::Sentinel("mcp server already exists");
const Error ErrInvalidConfig = Error::Sentinel("invalid mcp server config");

namespace {

// Server names as the registry has always taken them: any script, dots,
// "__" and quotes, no blank, no path separator and no length limit (the
// catalog keeps its own); like every name, nothing that breaks or reorders
// the lines it is shown in.
constexpr names::Rule kServerNameRule{.quotes = true};

Error Invalid(const std::string& name, std::string_view detail) {
  return Error::Wrapping(fmt::format("mcp: {} ({}): {}", name, ErrInvalidConfig.message(), detail),
                         ErrInvalidConfig);
}

}  // namespace

Transport ServerConfig::TransportKind() const {
  std::string t = text::ToLower(text::TrimSpace(transport));
  if (t.empty() || t == kTransportStdio) return std::string(kTransportStdio);
  if (t == "http" || t == "sse" || t == "streamable-http") return std::string(kTransportHTTP);
  return t;
}

ServerConfig ServerConfig::Normalize() const {
  ServerConfig c = *this;
  c.name = text::TrimSpace(name);
  c.command = text::TrimSpace(command);
  c.url = text::TrimSpace(url);
  c.work_dir = text::TrimSpace(work_dir);
  return c;
}

Status ValidateServerName(std::string_view raw) {
  std::string_view name = text::TrimSpace(raw);
  if (name.empty()) return Fail(Invalid("invalid name", "name is required"));
  // The refusal says why: a mark that reorders text is invisible in the name
  // as shown, and names earlier versions took are refused by it now.
  if (auto st = names::Check(name, kServerNameRule); !st) {
    return Fail(Invalid("invalid name " + text::Quote(name), st.error().message()));
  }
  return OK();
}

Status ValidateToolName(std::string_view name) {
  auto st = names::Check(name, names::kPlain);
  if (st) return OK();
  return Fail(Errorf("mcp: invalid tool name {}: {}",
                     text::Quote(text::CutRunes(name, names::kPlain.max_bytes)),
                     st.error().message()));
}

Status ServerConfig::Validate() const {
  if (auto st = ValidateServerName(name); !st) return st;
  Transport kind = TransportKind();
  if (kind == kTransportHTTP) {
    if (!text::TrimSpace(command).empty()) {
      return Fail(
          Invalid(name, fmt::format("transport={} 不应带 command（远程端点是服务而非本地命令）",
                                    kTransportHTTP)));
    }
    if (text::TrimSpace(url).empty()) {
      return Fail(Invalid(name, fmt::format("url is required（transport={}）", kTransportHTTP)));
    }
    auto u = ParseEndpointURL(url);
    if (!u) return Fail(Invalid(name, "url 非法: " + u.error().message()));
    if (u->scheme != "http" && u->scheme != "https") {
      return Fail(Invalid(name, "url 仅支持 http/https，实际 " + text::Quote(u->scheme)));
    }
    if (u->host.empty()) return Fail(Invalid(name, "url 缺少主机名"));
    return OK();
  }
  if (kind == kTransportStdio) {
    if (!text::TrimSpace(url).empty()) {
      return Fail(Invalid(
          name, fmt::format(
                    "同时给了 command 与 url（歧义配置）；要连远程请写 transport={} 并去掉 command",
                    kTransportHTTP)));
    }
    if (text::TrimSpace(command).empty()) return Fail(Invalid(name, "command is required"));
    return OK();
  }
  return Fail(Invalid(name, fmt::format("未知 transport {}（可用: {} / {}）",
                                        text::Quote(transport), kTransportStdio, kTransportHTTP)));
}

std::string ServerConfig::Describe() const {
  if (IsRemote()) return "http " + httpclient::RedactURL(url);
  std::string out = "stdio " + command;
  if (!args.empty()) out += " " + text::Join(args, " ");
  return out;
}

// ---- URLs ----

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

// Splits "scheme:rest"; no scheme when the text does not begin with one.
Result<std::pair<std::string, std::string_view>> SplitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (IsAlpha(c)) continue;
    if (IsDigitChar(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return std::pair<std::string, std::string_view>{"", raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair<std::string, std::string_view>{text::ToLowerASCII(raw.substr(0, i)),
                                                      raw.substr(i + 1)};
    }
    break;
  }
  return std::pair<std::string, std::string_view>{"", raw};
}

// The host of an authority ("user@host:port"), checking the port.
Result<std::string> HostOf(std::string_view authority) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    port = authority.substr(close + 1);
    if (!port.empty() && port[0] != ':') {
      return Fail(fmt::format("invalid port {} after host", text::Quote(port)));
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon);
  }
  for (size_t i = 1; i < port.size(); ++i) {
    if (!IsDigitChar(port[i])) {
      return Fail(fmt::format("invalid port {} after host", text::Quote(port)));
    }
  }
  return std::string(authority);
}

std::string HostnameOf(std::string_view host) {
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    return std::string(host.substr(1, close == std::string_view::npos ? host.npos : close - 1));
  }
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    return std::string(host.substr(0, colon));
  }
  return std::string(host);
}

Result<EndpointURL> ParseEndpointParts(std::string_view raw) {
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("net/url: invalid control character in URL");
    }
  }
  auto split = SplitScheme(raw);
  if (!split) return Fail(split.error());
  EndpointURL u;
  u.scheme = split->first;
  std::string_view rest = split->second;
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  if (u.scheme.empty()) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
    return u;
  }
  if (!rest.starts_with("//")) return u;  // opaque: no host
  rest.remove_prefix(2);
  auto host = HostOf(rest.substr(0, rest.find('/')));
  if (!host) return Fail(host.error());
  u.host = std::move(*host);
  u.hostname = HostnameOf(u.host);
  return u;
}

}  // namespace

Result<EndpointURL> ParseEndpointURL(std::string_view raw) {
  auto u = ParseEndpointParts(raw);
  if (!u) {
    return Fail(
        Errorf("parse {}: {}", text::Quote(httpclient::RedactURL(raw)), u.error().message()));
  }
  return u;
}

// ---- the registry file ----

namespace {

using json::Map;

Status ReadString(const Map& v, std::string_view field, std::string* out) {
  if (v.is_null()) return OK();
  if (!v.is_string()) return Fail(json::MistypedField(v, field, "string"));
  *out = v.get<std::string>();
  return OK();
}

Status ReadStrings(const Map& v, std::string_view field, std::vector<std::string>* out) {
  if (v.is_null()) return OK();
  if (!v.is_array()) return Fail(json::MistypedField(v, field, "[]string"));
  out->clear();
  for (const Map& e : v) {
    std::string s;
    if (auto st = ReadString(e, field, &s); !st) return st;
    out->push_back(std::move(s));
  }
  return OK();
}

Status ReadStringMap(const Map& v, std::string_view field,
                     std::map<std::string, std::string>* out) {
  if (v.is_null()) return OK();
  if (!v.is_object()) return Fail(json::MistypedField(v, field, "map[string]string"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    if (auto st = ReadString(it.value(), field, &s); !st) return st;
    (*out)[it.key()] = std::move(s);
  }
  return OK();
}

Result<ServerConfig> ReadEntry(const Map& v) {
  ServerConfig c;
  if (v.is_null()) return c;
  if (!v.is_object()) return Fail(json::MistypedField(v, "entry", "object"));
  auto str = [&](std::string_view key, std::string* out) -> Status {
    const Map* m = json::FindCI(v, key);
    return m ? ReadString(*m, key, out) : OK();
  };
  auto map = [&](std::string_view key, std::map<std::string, std::string>* out) -> Status {
    const Map* m = json::FindCI(v, key);
    return m ? ReadStringMap(*m, key, out) : OK();
  };
  Status st = str("name", &c.name);
  if (st) st = str("transport", &c.transport);
  if (st) st = str("command", &c.command);
  if (const Map* m = json::FindCI(v, "args"); st && m) st = ReadStrings(*m, "args", &c.args);
  if (st) st = map("env", &c.env);
  if (st) st = str("work_dir", &c.work_dir);
  if (st) st = str("url", &c.url);
  if (st) st = map("headers", &c.headers);
  if (const Map* m = json::FindCI(v, "timeout_seconds"); st && m) {
    st = json::ReadInt(*m, "timeout_seconds", &c.timeout_seconds);
  }
  if (!st) return Fail(st.error());
  return c;
}

json::Object EntryJSON(const ServerConfig& c) {
  json::Object o = json::Object::object();
  o["name"] = c.name;
  if (!c.transport.empty()) o["transport"] = c.transport;
  if (!c.command.empty()) o["command"] = c.command;
  if (!c.args.empty()) o["args"] = c.args;
  if (!c.env.empty()) o["env"] = c.env;
  if (!c.work_dir.empty()) o["work_dir"] = c.work_dir;
  if (!c.url.empty()) o["url"] = c.url;
  if (!c.headers.empty()) o["headers"] = c.headers;
  if (c.timeout_seconds != 0) o["timeout_seconds"] = c.timeout_seconds;
  return o;
}

}  // namespace

Result<std::vector<ServerConfig>> ParseRegistry(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  std::vector<ServerConfig> out;
  if (doc->is_null()) return out;
  if (!doc->is_array()) return Fail(json::MistypedField(*doc, "registry", "[]ServerConfig"));
  for (const Map& e : *doc) {
    auto c = ReadEntry(e);
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

std::string MarshalRegistry(const std::vector<ServerConfig>& list) {
  json::Object arr = json::Object::array();
  for (const ServerConfig& c : list) arr.push_back(EntryJSON(c));
  return json::MarshalIndent(arr);
}

}  // namespace talven::mcp
