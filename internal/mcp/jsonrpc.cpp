#include "internal/mcp/jsonrpc.h"

#include <cctype>
#include <charconv>
#include <map>

#include "pkg/base/json_raw.h"

namespace talven::mcp {

namespace {

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && json::IsSpace(s[i])) ++i;
  return i;
}

// A strict check of JSON text that allocates nothing, so a reply line of
// many megabytes costs no more than itself (a parser would build the long
// strings once more). Strings are not checked for valid UTF-8.
class Validator {
 public:
  explicit Validator(std::string_view s) : s_(s) {}
  bool Valid() {
    i_ = SkipSpace(s_, 0);
    if (!Value(0)) return false;
    return SkipSpace(s_, i_) == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 10000;

  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Digits() {
    size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool Number() {
    Eat('-');
    if (Eat('0')) {
      // no leading zeros
    } else if (i_ >= s_.size() || s_[i_] < '1' || s_[i_] > '9' || !Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }
  bool String() {
    ++i_;  // the opening quote
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= s_.size()) return false;
      char e = s_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_) {
          if (i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
        }
      } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
        return false;
      }
    }
    return false;
  }
  bool Literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  // A list of items up to `close`, each checked by item().
  template <class Item>
  bool List(char close, Item item) {
    ++i_;
    i_ = SkipSpace(s_, i_);
    if (Eat(close)) return true;
    for (;;) {
      if (!item()) return false;
      i_ = SkipSpace(s_, i_);
      if (Eat(close)) return true;
      if (!Eat(',')) return false;
      i_ = SkipSpace(s_, i_);
    }
  }
  bool Value(int depth) {
    if (i_ >= s_.size() || depth > kMaxDepth) return false;
    switch (s_[i_]) {
      case '"':
        return String();
      case '{':
        return List('}', [&] {
          if (i_ >= s_.size() || s_[i_] != '"' || !String()) return false;
          i_ = SkipSpace(s_, i_);
          if (!Eat(':')) return false;
          i_ = SkipSpace(s_, i_);
          return Value(depth + 1);
        });
      case '[':
        return List(']', [&] { return Value(depth + 1); });
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// The members of a top-level JSON object as raw text spans (a repeated key:
// the last one). Nothing when the text is not a JSON object.
std::optional<std::map<std::string, std::string_view>> TopMembers(std::string_view s) {
  if (!Validator(s).Valid()) return std::nullopt;
  std::map<std::string, std::string_view> out;
  Status st = json::ForEachMember(s, [&](const std::string& key, std::string_view raw) {
    out[key] = raw;
    return OK();
  });
  if (!st) return std::nullopt;
  return out;
}

Result<int64_t> ReadID(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v) return Fail(v.error());
  if (v->is_null()) return 0;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= INT64_MAX) {
    return static_cast<int64_t>(v->get<uint64_t>());
  }
  return Fail(json::MistypedField(*v, "id", "int64"));
}

Result<std::optional<JSONRPCError>> ReadError(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v) return Fail(v.error());
  if (v->is_null()) return std::optional<JSONRPCError>();
  if (!v->is_object()) {
    return Fail(json::MistypedField(*v, "error", "object"));
  }
  JSONRPCError e;
  if (auto it = v->find("code"); it != v->end() && !it->is_null()) {
    if (!it->is_number_integer()) {
      return Fail(json::MistypedField(*it, "code", "int"));
    }
    e.code = it->get<int64_t>();
  }
  if (auto it = v->find("message"); it != v->end() && !it->is_null()) {
    if (!it->is_string()) {
      return Fail(json::MistypedField(*it, "message", "string"));
    }
    e.message = it->get<std::string>();
  }
  return std::optional<JSONRPCError>(std::move(e));
}

Result<JSONRPCResponse> FromMembers(const std::map<std::string, std::string_view>& m) {
  JSONRPCResponse r;
  if (auto it = m.find("id"); it != m.end()) {
    auto id = ReadID(it->second);
    if (!id) return Fail(id.error());
    r.id = *id;
  }
  if (auto it = m.find("result"); it != m.end()) r.result = std::string(it->second);
  if (auto it = m.find("error"); it != m.end()) {
    auto e = ReadError(it->second);
    if (!e) return Fail(e.error());
    r.error = std::move(*e);
  }
  return r;
}

}  // namespace

std::string EncodeRequest(const JSONRPCRequest& req) {
  json::Object o = json::Object::object();
  o["jsonrpc"] = "2.0";
  if (req.id != 0) o["id"] = req.id;
  o["method"] = req.method;
  if (req.params) o["params"] = *req.params;
  return json::Marshal(o);
}

std::optional<JSONRPCResponse> DecodeReply(std::string_view text) {
  auto m = TopMembers(text);
  if (!m || m->contains("method")) return std::nullopt;
  if (!m->contains("result") && !m->contains("error")) return std::nullopt;
  auto r = FromMembers(*m);
  if (!r) return std::nullopt;
  return std::move(*r);
}

namespace {

// A cursor over JSON text read forwards (head) or backwards (tail).
struct Edge {
  std::string_view s;
  bool backwards;

  bool Empty() const { return s.empty(); }
  char Peek() const { return backwards ? s.back() : s.front(); }
  void Skip(size_t n) { backwards ? s.remove_suffix(n) : s.remove_prefix(n); }
  void Blanks() {
    while (!Empty() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n')) {
      Skip(1);
    }
  }
  // Takes the token (written forwards) when it comes next.
  bool Take(std::string_view token) {
    bool here = backwards ? s.ends_with(token) : s.starts_with(token);
    if (here) Skip(token.size());
    return here;
  }
  bool TakeAfterBlanks(std::string_view token) {
    Blanks();
    return Take(token);
  }
  // A whole number, as written.
  std::optional<int64_t> Number() {
    size_t n = 0;
    auto digit = [&](size_t i) {
      char c = backwards ? s[s.size() - 1 - i] : s[i];
      return c >= '0' && c <= '9';
    };
    bool minus_first = !backwards && !Empty() && Peek() == '-';
    size_t start = minus_first ? 1 : 0;
    while (start + n < s.size() && digit(start + n)) ++n;
    if (n == 0) return std::nullopt;
    size_t len = start + n;
    if (backwards && len < s.size() && s[s.size() - 1 - len] == '-') ++len;
    std::string_view text = backwards ? s.substr(s.size() - len) : s.substr(0, len);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    Skip(len);
    return v;
  }
};

}  // namespace

std::optional<int64_t> ReplyIDAtEdges(std::string_view head, std::string_view tail) {
  Edge h{head, false};
  if (h.TakeAfterBlanks("{")) {
    Edge start = h;
    if (!(h.TakeAfterBlanks("\"jsonrpc\"") && h.TakeAfterBlanks(":") &&
          h.TakeAfterBlanks("\"2.0\"") && h.TakeAfterBlanks(","))) {
      h = start;
    }
    if (h.TakeAfterBlanks("\"id\"") && h.TakeAfterBlanks(":")) {
      h.Blanks();
      std::optional<int64_t> id = h.Number();
      if (id && (h.TakeAfterBlanks(",") || h.TakeAfterBlanks("}"))) return id;
    }
  }
  // The last member of the object the line closes. A quote right after "{"
  // or "," opens a key there: inside a string it would end that string, and
  // id": could not follow.
  Edge t{tail, true};
  if (t.TakeAfterBlanks("}")) {
    t.Blanks();
    std::optional<int64_t> id = t.Number();
    if (id && t.TakeAfterBlanks(":") && t.TakeAfterBlanks("\"id\"") &&
        (t.TakeAfterBlanks(",") || t.TakeAfterBlanks("{"))) {
      return id;
    }
  }
  return std::nullopt;
}

Result<JSONRPCResponse> DecodeResponse(std::string_view text) {
  auto m = TopMembers(text);
  if (!m) {
    auto v = json::Parse(text);
    if (!v) return Fail(v.error());
    return Fail(json::MistypedValue(*v, "a JSON-RPC response"));
  }
  return FromMembers(*m);
}

json::Object InitializeParams(std::string_view client_name, std::string_view client_version) {
  json::Object info = json::Object::object();
  info["name"] = client_name;
  info["version"] = client_version;
  json::Object p = json::Object::object();
  p["protocolVersion"] = kProtocolVersion;
  p["capabilities"] = json::Object::object();
  p["clientInfo"] = std::move(info);
  return p;
}

Error ReplyError(const JSONRPCError& e) { return Errorf("MCP error {}: {}", e.code, e.message); }

}  // namespace talven::mcp
