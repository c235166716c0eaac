// Chat channel endpoints: the signed inbound callback of outside platforms,
// the channel list and the operator's send, the HTTP face of
// channel::Manager. Errors use the newer error body.
#include <optional>
#include <string>

#include "internal/channel/manager.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"

namespace talven::gateway {

namespace {

// Channel callbacks are small; a platform never needs more.
constexpr int64_t kChannelBodyLimit = 64 << 10;

void NotWired(ResponseWriter& w) { WriteProblem(w, kCodeUnavailable, "渠道子系统未初始化", 503); }

// Reads the capped raw body; on failure answers 400 and gives nothing.
std::optional<std::string> ReadChannelBody(ResponseWriter& w, Request& r) {
  r.SetBodyLimit(kChannelBodyLimit);
  auto body = r.ReadBody();
  if (body) return std::move(*body);
  WriteProblem(w, kCodeBadRequest, "读取请求体失败（是否超过 64 KiB）: " + body.error().message(),
               400);
  return std::nullopt;
}

// {"sender","text"} of a send request: keys without regard to case, other
// keys ignored, null leaves a field empty, any other type fails.
Status DecodeSendRequest(std::string_view body, std::string* sender, std::string* text) {
  auto v = DecodeFirstJSON(body);
  if (!v) return Fail(v.error());
  if (v->is_null()) return OK();
  if (!v->is_object()) return Fail(json::MistypedValue(*v, "the send request"));
  for (auto [key, out] : {std::pair{"sender", sender}, {"text", text}}) {
    const json::Map* m = json::FindCI(*v, key);
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string()) {
      return Fail(json::MistypedField(*m, key, "string"));
    }
    *out = m->get<std::string>();
  }
  return OK();
}

void HandleChannelInbound(channel::Manager* channels, ResponseWriter& w, Request& r) {
  if (channels == nullptr) return NotWired(w);
  auto body = ReadChannelBody(w, r);
  if (!body) return;
  auto session = channels->HandleInbound(r.PathValue("name"), *body, r.headers());
  if (!session) return WriteFailure(w, Failure::kChannel, session.error());
  json::Object out;
  out["accepted"] = true;
  out["session_id"] = *session;
  WriteJson(w, 202, out);
}

void HandleListChannels(channel::Manager* channels, ResponseWriter& w, Request&) {
  if (channels == nullptr) return NotWired(w);
  auto [rows, problems] = channels->List();
  json::Object list = json::Object::array();
  for (const channel::Status& s : rows) list.push_back(s.ToJSON());
  json::Object out;
  out["channels"] = std::move(list);
  out["problems"] = json::Object::array();
  for (std::string& p : problems) out["problems"].push_back(std::move(p));
  WriteJson(w, 200, out);
}

// The operator's body is capped like the inbound callback's, so a huge body
// is refused before any post.
void HandleChannelSend(channel::Manager* channels, ResponseWriter& w, Request& r) {
  if (channels == nullptr) return NotWired(w);
  auto body = ReadChannelBody(w, r);
  if (!body) return;
  std::string sender, text;
  if (auto st = DecodeSendRequest(*body, &sender, &text); !st) {
    return WriteProblem(w, kCodeBadRequest, "请求体不是合法 JSON: " + st.error().message(), 400);
  }
  // A client that goes away cancels the post.
  if (auto st = channels->Send(r.context(), r.PathValue("name"), sender, text); !st) {
    return WriteFailure(w, Failure::kChannel, st.error());
  }
  WriteJson(w, 200, OKResponse{.status = "ok", .message = "已投递"}.ToJSON());
}

}  // namespace

Routes ChannelRoutes(channel::Manager* channels) {
  static constexpr AreaRoute<channel::Manager*> kRows[] = {
      {"POST", "/api/v1/channels/{name}/inbound", HandleChannelInbound, kOpen, kDrains,
       BodyUpTo(kChannelBodyLimit)},
      {"GET", "/api/v1/channels", HandleListChannels, kSession},
      {"POST", "/api/v1/channels/{name}/send", HandleChannelSend, kSession, kKeepsServing,
       BodyUpTo(kChannelBodyLimit)},
  };
  return Bind(channels, kRows);
}

}  // namespace talven::gateway
