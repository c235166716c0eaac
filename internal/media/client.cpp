// The client object, image generation and the endpoint test.
#include "internal/media/client.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/mask/mask.h"
#include "internal/media/wire.h"
#include "pkg/base/base64.h"
#include "pkg/base/text.h"

namespace talven::media {

namespace {

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// The first element of "data" and the answer's "model"; types checked like a
// decoder would (null counts as absent).
struct ImageAnswer {
  // True once "data" has an element, even a null one. For {"data":[null]} it is true while b64 and
  // url stay empty, so GenerateImage reports that neither field came back instead of reporting an
  // empty result.
  bool has_item = false;
  std::string b64;
  std::string url;
  std::string revised_prompt;
  std::string model;
};

talven::Result<ImageAnswer> ParseImageAnswer(std::string_view body) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  ImageAnswer a;
  // A bare null body yields an empty answer, which GenerateImage turns into its empty-result
  // error; other non-objects fail as mistyped.
  if (doc->is_null()) return a;
  if (!doc->is_object()) return Fail(json::MistypedValue(*doc, "an object"));
  auto model = StringMember(*doc, "model");
  if (!model) return Fail(model.error());
  a.model = std::move(*model);
  // The cast is legal because the parsed document is a non-const local. Write access is needed
  // further down to move the Base64 text out.
  json::Map* data = const_cast<json::Map*>(json::FindCI(*doc, "data"));
  if (data == nullptr || data->is_null()) return a;
  if (!data->is_array()) return Fail(json::MistypedField(*data, R"("data")", "array"));
  // Only the first element is used, but all of them are type-checked, so a mistyped field in a
  // later one fails the whole answer.
  for (size_t i = 0; i < data->size(); ++i) {
    json::Map& item = (*data)[i];
    if (item.is_null()) continue;
    if (!item.is_object()) return Fail(json::MistypedField(item, R"("data")", "object"));
    for (std::string_view key : {"b64_json", "url", "revised_prompt"}) {
      if (auto s = StringMember(item, key); !s) return Fail(s.error());
    }
  }
  if (data->empty()) return a;
  a.has_item = true;
  json::Map& first = (*data)[0];
  if (first.is_null()) return a;
  // The Base64 text is moved out: it may be 22 MB.
  if (json::Map* b = const_cast<json::Map*>(json::FindCI(first, "b64_json"));
      b != nullptr && b->is_string()) {
    // This empties the string inside the document, which is harmless because the document is
    // dropped on return.
    a.b64 = std::move(b->get_ref<std::string&>());
  }
  // Dereferenced without a check because the loop above has already rejected a first element whose
  // url or revised_prompt is mistyped. Keep that loop ahead of these reads.
  a.url = *StringMember(first, "url");
  a.revised_prompt = *StringMember(first, "revised_prompt");
  return a;
}

// Counts {"data":[{"id"}]} and looks for model; -1 when it does not parse or
// lists nothing.
std::pair<int64_t, bool> ParseModelList(std::string_view body, std::string_view model) {
  auto doc = json::Parse(body);
  if (!doc || !doc->is_object()) return {-1, false};
  const json::Map* data = json::FindCI(*doc, "data");
  if (data == nullptr || !data->is_array() || data->empty()) return {-1, false};
  bool found = false;
  for (const json::Map& item : *data) {
    if (item.is_null()) continue;
    if (!item.is_object()) return {-1, false};
    auto id = StringMember(item, "id");
    if (!id) return {-1, false};
    // The scan goes on after a match, since a mistyped entry further on still turns the whole
    // result into -1.
    if (*id == model) found = true;
  }
  // The count includes null entries: [null, {"id":"a"}] looked up with "a" gives {2, true}.
  return {static_cast<int64_t>(data->size()), found};
}

}  // namespace

// Exactly kMaxImageBytes still passes; one byte more fails.
Status CheckImageSize(std::string_view data) {
  if (data.empty()) return Fail("生成服务返回的图像为空");
  if (static_cast<int64_t>(data.size()) > kMaxImageBytes) {
    return Fail(Errorf("生成的图像 {} 字节超过上限 {} 字节", data.size(), kMaxImageBytes));
  }
  return OK();
}

json::Object ProbeResult::ToJSON() const {
  json::Object o;
  o["target"] = target;
  o["endpoint"] = mask::URL(endpoint);  // shown on the settings page
  o["level"] = level;
  o["ok"] = ok;
  o["detail"] = detail;
  o["models"] = models;
  o["model_found"] = model_found;
  return o;
}

// The timeout is computed from cfg_, not cfg, which has been moved from by then. This relies on
// cfg_ being declared before image_timeout_ in the class, as members are initialised in
// declaration order.
Client::Client(Config cfg, ClientOptions opts)
    : cfg_(std::move(cfg)),
      image_timeout_(SecondsOf(cfg_.timeout_seconds)),
      opts_(std::move(opts)) {}

std::shared_ptr<Client> NewClient(Config cfg, ClientOptions opts) {
  return std::make_shared<Client>(std::move(cfg), std::move(opts));
}

std::string Client::GenerationEndpoint() const {
  return std::string(TrimSlashes(cfg_.base_url)) + "/images/generations";
}

// The key is a parameter because Probe may send the video settings' key instead of cfg_.api_key.
// Timeout and body limits are left for the caller to set.
httpclient::Request Client::Authorized(std::string method, std::string url,
                                       std::string_view key) const {
  httpclient::Request req{.method = std::move(method), .url = std::move(url)};
  req.headers.Set("Authorization", "Bearer " + std::string(key));
  return req;
}

talven::Result<Result> Client::GenerateImage(const Context& ctx, std::string_view prompt,
                                             std::string_view size) const {
  std::string_view p = text::TrimSpace(prompt);
  if (p.empty()) return Fail("prompt 为空");
  json::Object body;
  body["model"] = cfg_.model;
  body["n"] = 1;
  body["prompt"] = std::string(p);
  body["response_format"] = "b64_json";
  // An empty size argument falls back to the configured one.
  body["size"] = size.empty() ? cfg_.size : std::string(size);

  std::string endpoint = GenerationEndpoint();
  if (auto u = CheckURL(endpoint); !u) {
    return Fail(u.error().Wrap("构造请求失败"));
  }
  httpclient::Request req = Authorized("POST", std::move(endpoint), cfg_.api_key);
  req.headers.Set("Content-Type", "application/json");
  req.body = json::Marshal(body);
  req.timeout = image_timeout_;
  req.max_body_bytes = kMaxImageAnswer;
  req.truncate_body = true;
  auto resp = Exchange(http_, ctx, req);
  if (!resp) return Fail(resp.error().Wrap("调用生成服务失败"));
  // Tested before parsing, so that an error page is quoted with its status and not reported as
  // malformed JSON.
  if (!Is2xx(resp->status)) {
    return Fail(Errorf("生成服务返回 HTTP {}: {}", resp->status, Snippet(resp->body)));
  }
  auto answer = ParseImageAnswer(resp->body);
  if (!answer) {
    return Fail(Wrapf(answer.error(), "解析生成服务响应失败: {}（响应片段: {}）", answer.error(),
                      Snippet(resp->body)));
  }
  // Swapping with a temporary frees the buffer, which clear() need not do. It has to follow the
  // parse-error branch, which still quotes the body; the answer owns its strings and is
  // unaffected.
  std::string().swap(resp->body);
  if (!answer->has_item) return Fail("生成服务返回了空结果（data 为空）");

  Result out;
  out.model = std::move(answer->model);
  out.revised_prompt = std::move(answer->revised_prompt);
  // Inline data wins when both fields are present; the url is fetched only if b64_json is empty.
  if (!answer->b64.empty()) {
    auto bytes = base64::Decode(text::TrimSpace(answer->b64), "\r\n");
    if (!bytes) return Fail(bytes.error().Wrap("解码 b64_json 失败"));
    std::string().swap(answer->b64);
    out.data = std::move(*bytes);
    out.ext = ExtOf(out.data);
  } else if (!answer->url.empty()) {
    auto got = FetchImage(ctx, answer->url);
    if (!got) return Fail(got.error());
    out.data = std::move(got->data);
    out.ext = std::move(got->ext);
  } else {
    return Fail("生成服务既没返回 b64_json 也没返回 url");
  }
  // Both branches meet here. Testing the size first gives empty data its own message, for example
  // when b64_json held only whitespace.
  if (auto st = CheckImageSize(out.data); !st) return Fail(st.error());
  // The extension cannot stand in for this test, because ExtOf falls back to .png for bytes it
  // does not recognise.
  if (!IsKnownImage(out.data)) {
    // An error page or anything else a service or a result host sent.
    return Fail(Errorf("生成结果不是可识别的图像（开头不是 PNG/JPEG/GIF/WebP 签名）：{}",
                       Snippet(text::ToValidUTF8(text::ClipBytes(out.data, 64)))));
  }
  return out;
}

bool IsKnownImage(std::string_view d) {
  // Bytes 4 to 7 of a RIFF header hold a length, so they are not compared. The size test must come
  // first, as substr(8, 4) throws on input shorter than 8 bytes.
  return d.starts_with("\x89PNG\r\n\x1a\n") || d.starts_with("\xff\xd8\xff") ||
         d.starts_with("GIF87a") || d.starts_with("GIF89a") ||
         (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP");
}

talven::Result<Result> Client::FetchImage(const Context& ctx, std::string_view url) const {
  auto d = DownloadRaw(http_, ctx, url, cfg_.base_url, kMaxImageBytes, image_timeout_);
  if (!d) return Fail(d.error());
  Result r;
  r.ext = ExtForContentType(d->content_type);
  // The bytes are consulted only when the declared type maps to nothing, and this must happen
  // before the body is moved away.
  if (r.ext.empty()) r.ext = ExtOf(d->body);
  r.data = std::move(d->body);
  return r;
}

// The match is exact apart from case: "IMAGE/JPG" gives ".jpg", while a value carrying parameters,
// such as "image/png; q=1", gives an empty string.
std::string ExtForContentType(std::string_view content_type) {
  std::string ct = text::ToLowerASCII(content_type);
  if (ct == "image/gif") return ".gif";
  if (ct == "image/jpg" || ct == "image/jpeg") return ".jpg";
  if (ct == "image/png") return ".png";
  if (ct == "image/webp") return ".webp";
  return "";
}

std::string ExtOf(std::string_view d) {
  if (d.size() > 8 && d.starts_with("\x89PNG\r\n\x1a\n")) return ".png";
  if (d.size() > 3 && d.starts_with("\xff\xd8\xff")) return ".jpg";
  if (d.size() > 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return ".webp";
  return ".png";
}

// A failed Status means that no request was sent: missing settings, an unknown target or a bad
// URL. Once the request is attempted, the Status is OK and connection or HTTP failures are
// described in the ProbeResult.
std::pair<ProbeResult, Status> Client::Probe(const Context& ctx, std::string_view target) const {
  std::string base, key, model;
  if (target == kProbeImage) {
    if (text::TrimSpace(cfg_.base_url).empty())
      return {{}, Fail("未配置 base_url（media.base_url）")};
    base = cfg_.base_url;
    key = cfg_.api_key;
    model = cfg_.model;
  } else if (target == kProbeVideo) {
    auto [v, st] = cfg_.VideoRequirement();
    if (!st) return {{}, st};
    if (!v.enabled) return {{}, Fail("视频生成未启用（media.video.enabled=false）")};
    base = v.base_url;
    key = v.api_key;
    model = v.model;
  } else {
    return {{}, Fail(Errorf("未知探测对象 {}（image / video）", text::Quote(target)))};
  }

  ProbeResult r;
  r.target = std::string(target);
  r.endpoint = std::string(TrimSlashes(base)) + "/models";
  // -1 means no usable list. ParseModelList also returns it for an empty list, so 0 does not
  // occur.
  r.models = -1;
  if (auto u = CheckURL(r.endpoint); !u) {
    return {r, Fail(u.error().Wrap("构造探测请求失败"))};
  }
  auto [probe_ctx, cancel] = Context::WithTimeout(ctx, kProbeTimeout);
  httpclient::Request req = Authorized("GET", r.endpoint, key);
  req.timeout = image_timeout_;
  req.max_body_bytes = kMaxJSONAnswer;
  req.truncate_body = true;
  auto resp = Exchange(http_, probe_ctx, req);
  // Called before the error check so that both outcomes release the context.
  cancel();
  if (!resp) {
    r.detail = "无法连接：" + resp.error().message();
    return {r, OK()};
  }
  const int status = resp->status;
  if (Is2xx(status)) {
    r.ok = true;
    r.level = "ok";
    std::tie(r.models, r.model_found) = ParseModelList(resp->body, model);
    r.detail = "端点可达、鉴权通过";
    // A 2xx answer without a readable list still counts as ok; the detail just omits the count.
    if (r.models >= 0) {
      r.detail += fmt::format("，provider 列出 {} 个模型", r.models);
      // If three models are listed and the configured one is not among them, ok stays true and
      // level becomes "warn". With no model configured there is nothing to miss.
      if (!model.empty() && !r.model_found) {
        r.level = "warn";
        r.detail += fmt::format("，但其中没有配置的模型 {}——请核对模型名", text::Quote(model));
      }
    }
  } else if (status == 401 || status == 403) {
    r.detail = fmt::format("鉴权失败（HTTP {}）：密钥错误或无权限。服务端回应：{}", status,
                           Snippet(resp->body));
  } else if (status == 404) {
    // A 404 proves that a server answered but says nothing about the key, hence ok together with
    // "warn".
    r.ok = true;
    r.level = "warn";
    r.detail =
        "端点可达，但该 provider 未提供 /models（无法验证密钥是否正确）——请确认 base_url 是 "
        "OpenAI 兼容根地址（常见形态 .../v1）";
  } else {
    r.detail = fmt::format("端点返回 HTTP {}：{}", status, Snippet(resp->body));
  }
  return {r, OK()};
}

}  // namespace talven::media
