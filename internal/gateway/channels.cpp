// Chat channel endpoints: the signed inbound callback of outside platforms and
// the channel list, the HTTP face of channel::Manager. Errors use the newer
// error body.
#include <string>

#include "internal/channel/manager.h"
#include "internal/gateway/internal.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/server.h"

namespace talven::gateway {

namespace {

// Channel callbacks are small; a platform never needs more.
constexpr int64_t kChannelBodyLimit = 64 << 10;

void notWired(ResponseWriter& w) {
  writeJSON(w, shared::NewError(shared::CodeUnavailable, "渠道子系统未初始化", 503));
}

// The status and code of a channel error, first match in this order.
std::pair<int, std::string_view> channelErrStatus(const Error& err) {
  if (Is(err, channel::ErrNotFound)) return {404, shared::CodeNotFound};
  for (const Error* e : {&channel::ErrDisabled, &channel::ErrInboundDisabled,
                         &channel::ErrBadSignature, &channel::ErrStaleTimestamp}) {
    if (Is(err, *e)) return {403, shared::CodeForbidden};
  }
  if (Is(err, channel::ErrReplay)) return {409, shared::CodeConflict};
  if (Is(err, channel::ErrQueueFull)) return {429, shared::CodeRateLimited};
  if (Is(err, channel::ErrBadSender) || Is(err, channel::ErrTextTooLong)) {
    return {400, shared::CodeBadRequest};
  }
  if (Is(err, channel::ErrUnavailable)) return {503, shared::CodeUnavailable};
  return {502, shared::CodeInternalError};
}

void writeChannelError(ResponseWriter& w, const Error& err) {
  auto [status, code] = channelErrStatus(err);
  writeJSON(w, shared::NewError(code, err.message(), status));
}

}  // namespace

void Server::handleChannelInbound(ResponseWriter& w, Request& r) {
  if (channels_ == nullptr) return notWired(w);
  r.SetBodyLimit(kChannelBodyLimit);
  auto body = r.ReadBody();
  if (!body) {
    return writeJSON(
        w, shared::NewError(shared::CodeBadRequest,
                            "读取请求体失败（是否超过 64 KiB）: " + body.error().message(), 400));
  }
  auto session = channels_->HandleInbound(r.PathValue("name"), *body, r.headers());
  if (!session) return writeChannelError(w, session.error());
  json::Object out;
  out["accepted"] = true;
  out["session_id"] = *session;
  writeJSON(w, 202, out);
}

void Server::handleListChannels(ResponseWriter& w, Request&) {
  if (channels_ == nullptr) return notWired(w);
  auto [rows, problems] = channels_->List();
  json::Object list = json::Object::array();
  for (const channel::Status& s : rows) list.push_back(s.ToJSON());
  json::Object out;
  out["channels"] = std::move(list);
  out["problems"] = json::Object::array();
  for (std::string& p : problems) out["problems"].push_back(std::move(p));
  writeJSON(w, 200, out);
}

}  // namespace talven::gateway
