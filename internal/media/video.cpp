// Video generation: submit a task, poll its status at a fixed interval until
// the service reports it finished or failed, the overall wait runs out or the
// caller cancels, then download the video. A task abandoned here keeps running
// at the service; nothing cancels it there.
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "internal/media/client.h"
#include "internal/media/wire.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/url.h"

namespace talven::media {

namespace {

using WordSet = std::set<std::string, std::less<>>;

// PollVideo lowers and trims the service's word before the lookup, so entries in all three sets
// must be lower case. The sets are tried in the order done, failed, pending; a word belongs in one
// of them only.
const WordSet& DoneStates() {
  static const WordSet kS = {"succeeded", "success", "completed", "complete", "done", "finished"};
  return kS;
}
const WordSet& FailedStates() {
  static const WordSet kS = {"failed",    "failure", "error",   "canceled",
                             "cancelled", "expired", "rejected"};
  return kS;
}
// Only these words keep the polling going. A word found in none of the sets ends it with an error,
// so another spelling of "still running" has to be added here.
const WordSet& PendingStates() {
  static const WordSet kS = {"queued",     "pending",     "submitted",   "created",   "running",
                             "processing", "in_progress", "in-progress", "generating"};
  return kS;
}

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// Blankness is judged on the trimmed text, but the value is returned as it came; callers that need
// it trimmed do that themselves. All blank gives "".
std::string FirstNonBlank(std::initializer_list<const std::string*> values) {
  for (const std::string* v : values) {
    if (!text::TrimSpace(*v).empty()) return *v;
  }
  return "";
}

// The seconds shown are the configured limit, not a measured time.
Error TimeoutErr(std::string_view id, int64_t seconds) {
  return Errorf(
      "等待生成结果超时（已等 {} 秒，任务 {} 仍在服务端进行）：可在 provider 侧查询该任务，或调大 "
      "media.video.timeout_seconds",
      seconds, id);
}

// The task id: the first of "id", "task_id" and "data"."id" that is not blank,
// untrimmed. Members of other types than string fail the whole answer.
talven::Result<std::string> ParseSubmitAnswer(std::string_view body, bool* found) {
  auto doc = json::Parse(body);
  if (!doc) return Fail(doc.error());
  *found = false;
  // A JSON null is no parse error: found stays false, and SubmitVideo reports the missing id.
  if (doc->is_null()) return std::string();
  if (!doc->is_object()) return Fail(json::MistypedValue(*doc, "an object"));
  auto id = StringMember(*doc, "id");
  if (!id) return Fail(id.error());
  auto task_id = StringMember(*doc, "task_id");
  if (!task_id) return Fail(task_id.error());
  std::string data_id;
  // A null "data" counts as absent, while one of another type than object is an error, even when a
  // usable id stands beside it.
  if (const json::Map* data = json::FindCI(*doc, "data"); data != nullptr && !data->is_null()) {
    if (!data->is_object()) return Fail(json::MistypedField(*data, R"("data")", "object"));
    auto d = StringMember(*data, "id");
    if (!d) return Fail(d.error());
    data_id = std::move(*d);
  }
  // {"id": " ", "task_id": "t1"} gives "t1", because a blank id is passed over.
  std::string out = FirstNonBlank({&*id, &*task_id, &data_id});
  *found = !out.empty();
  return out;
}

}  // namespace

// One status query's reading.
struct Client::VideoTask {
  std::string state;  // "done", "failed" or "pending"
  // Filled only for a failed task; "" when the service gave no reason.
  std::string detail;
  // Filled only for a finished task, and may still be blank; GenerateVideo checks it.
  std::string url;
  // As the service names it, only for a finished task; when blank, the configured model takes its
  // place.
  std::string model;
  // Shown with a percent sign in the failure message, without any scaling.
  double progress = 0;
};

namespace {

struct StatusAnswer {
  std::string status, state, url, video_url, output, model, message;
  double progress = 0;
  // Borrowed from the parsed document, so it must not be used after that is gone.
  const json::Map* error = nullptr;
};

// The reason an "error" member gives: a string, or the "message" or "detail"
// of an object; anything else is quoted as a snippet of its JSON.
std::string VideoErrorText(const json::Map* member) {
  if (member == nullptr || member->is_null()) return "";
  if (member->is_string())
    return std::string(text::TrimSpace(member->get_ref<const std::string&>()));
  if (member->is_object()) {
    // Both members must read without error. If one has the wrong type, the whole object is quoted;
    // if both are blank, the result is "" and PollVideo falls back to the top-level message.
    auto message = StringMember(*member, "message");
    auto detail = StringMember(*member, "detail");
    if (message && detail) {
      return std::string(text::TrimSpace(FirstNonBlank({&*message, &*detail})));
    }
  }
  return Snippet(json::Marshal(*member));
}

}  // namespace

// Submits once, then polls until one of the three states settles the matter. A failed status query
// is not retried: it ends the call with that query's error.
talven::Result<Result> Client::GenerateVideo(const Context& ctx, std::string_view prompt,
                                             int64_t seconds, std::string_view size) const {
  std::string_view p = text::TrimSpace(prompt);
  if (p.empty()) return Fail("prompt 为空");
  auto [v, st] = cfg_.VideoRequirement();
  if (!st) return Fail(st.error());
  if (!v.enabled) return Fail("视频生成未启用（config.json 的 media.video.enabled）");
  // Zero or a negative length means the configured one, as an empty size does below.
  if (seconds < 1) seconds = v.seconds;
  std::string sz = size.empty() ? v.size : std::string(size);

  auto id = SubmitVideo(ctx, v, p, seconds, sz);
  if (!id) return Fail(id.error());

  // The clock starts once the task is submitted, so the time spent on submission is not counted.
  // The context derives from ctx, so the caller's cancellation ends the wait too.
  auto [wait, cancel] = Context::WithTimeout(ctx, SecondsOf(v.timeout_seconds));
  // Runs the cancel function on every way out of the loop below.
  struct Cancel {
    CancelFunc fn;
    ~Cancel() { fn(); }
  } cancel_on_exit{cancel};
  const Duration interval = SecondsOf(v.poll_interval_seconds);
  // The first query goes out at once; the interval lies between queries.
  for (;;) {
    auto task = PollVideo(wait, v, *id);
    if (!task) {
      // ctx is asked first: its end also ends wait, so the other order would report the caller's
      // cancellation as a timeout.
      if (ctx.Done()) return Fail(ctx.Err());
      if (wait.Done()) return Fail(TimeoutErr(*id, v.timeout_seconds));
      return Fail(task.error());
    }
    if (task->state == "done") {
      if (task->url.empty()) {
        return Fail(Errorf("任务 {} 已完成但未返回视频地址（缺 url / video_url / output）", *id));
      }
      // The download runs under wait as well, so it has only what is left of the overall time,
      // besides its own limit.
      auto res = FetchVideo(wait, v, task->url);
      if (!res) return Fail(res.error());
      res->model = FirstNonBlank({&task->model, &v.model});
      return res;
    }
    if (task->state == "failed") {
      std::string why = task->detail.empty() ? "服务端未给出原因" : task->detail;
      return Fail(Errorf("生成失败（任务 {}，进度 {:.0f}%）：{}", *id, task->progress, why));
    }
    // opts_.sleep, when set, replaces the real pause. It may return true although the time has run
    // out, so wait is checked again before the next query.
    bool waited = opts_.sleep ? opts_.sleep(wait, interval) : wait.Sleep(interval);
    if (!waited || wait.Done()) {
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(TimeoutErr(*id, v.timeout_seconds));
    }
  }
}

talven::Result<std::string> Client::SubmitVideo(const Context& ctx, const VideoConfig& v,
                                                std::string_view prompt, int64_t seconds,
                                                std::string_view size) const {
  json::Object body;
  body["model"] = v.model;
  body["prompt"] = std::string(prompt);
  body["seconds"] = seconds;
  body["size"] = std::string(size);
  // The path is appended as configured; no slash is put between the two.
  std::string url = std::string(TrimSlashes(v.base_url)) + v.submit_path;
  if (auto u = CheckURL(url); !u) return Fail(u.error().Wrap("构造请求失败"));

  auto [req_ctx, cancel] = Context::WithTimeout(ctx, kVideoRequestTimeout);
  httpclient::Request req = Authorized("POST", std::move(url), v.api_key);
  req.headers.Set("Content-Type", "application/json");
  req.body = json::Marshal(body);
  req.timeout = kVideoDownloadTimeout;
  req.max_body_bytes = kMaxJSONAnswer;
  req.truncate_body = true;
  auto resp = Exchange(http_, req_ctx, req);
  // Called right after the exchange, before any of the returns below, so none of them can skip it.
  cancel();
  if (!resp) return Fail(resp.error().Wrap("提交生成任务失败"));
  if (!Is2xx(resp->status)) {
    return Fail(Errorf("提交生成任务返回 HTTP {}: {}", resp->status, Snippet(resp->body)));
  }
  bool found = false;
  auto id = ParseSubmitAnswer(resp->body, &found);
  if (!id) {
    return Fail(
        Wrapf(id.error(), "解析提交响应失败: {}（响应片段: {}）", id.error(), Snippet(resp->body)));
  }
  // The answer was well formed but had no usable id. Without one the task cannot be polled, so
  // this is a failure although the service accepted the request.
  if (!found) {
    return Fail(
        Errorf("提交成功但未返回任务 id（认 id / task_id / data.id 三种写法；响应片段: {}）",
               Snippet(resp->body)));
  }
  return id;
}

namespace {

talven::Result<StatusAnswer> ParseStatusAnswer(const json::Map& doc) {
  StatusAnswer a;
  // Null leaves everything empty; PollVideo then finds no state word and reports an unknown state.
  if (doc.is_null()) return a;
  if (!doc.is_object()) return Fail(json::MistypedValue(doc, "an object"));
  struct Member {
    std::string_view key;
    std::string* into;
  };
  // One member that cannot be read fails the whole answer, even one the current state would not
  // need.
  for (const Member& m :
       {Member{"status", &a.status}, Member{"state", &a.state}, Member{"url", &a.url},
        Member{"video_url", &a.video_url}, Member{"output", &a.output}, Member{"model", &a.model},
        Member{"message", &a.message}}) {
    auto s = StringMember(doc, m.key);
    if (!s) return Fail(s.error());
    *m.into = std::move(*s);
  }
  // A missing or null progress stays 0.
  if (const json::Map* p = json::FindCI(doc, "progress"); p != nullptr && !p->is_null()) {
    if (!p->is_number()) return Fail(json::MistypedField(*p, R"("progress")", "float64"));
    a.progress = p->get<double>();
  }
  // Kept as raw JSON because it may be a string or an object; VideoErrorText sorts that out, and
  // only for a failed task.
  a.error = json::FindCI(doc, "error");
  return a;
}

}  // namespace

talven::Result<Client::VideoTask> Client::PollVideo(const Context& ctx, const VideoConfig& v,
                                                    std::string_view id) const {
  // The id comes from the service, so it is escaped as one path segment: a slash in it cannot
  // change the path.
  std::string url =
      std::string(TrimSlashes(v.base_url)) +
      text::ReplaceAll(v.status_path_template, "{id}", httpclient::EscapePathSegment(id));
  if (auto u = CheckURL(url); !u) return Fail(u.error().Wrap("构造查询请求失败"));
  auto [req_ctx, cancel] = Context::WithTimeout(ctx, kVideoRequestTimeout);
  httpclient::Request req = Authorized("GET", std::move(url), v.api_key);
  req.timeout = kVideoDownloadTimeout;
  req.max_body_bytes = kMaxJSONAnswer;
  req.truncate_body = true;
  auto resp = Exchange(http_, req_ctx, req);
  cancel();
  if (!resp) return Fail(resp.error().Wrap("查询生成任务失败"));
  if (!Is2xx(resp->status)) {
    return Fail(Errorf("查询生成任务返回 HTTP {}: {}", resp->status, Snippet(resp->body)));
  }
  auto doc = json::Parse(resp->body);
  // The answer's "error" member is read in place: doc outlives a.
  talven::Result<StatusAnswer> a =
      doc ? ParseStatusAnswer(*doc) : talven::Result<StatusAnswer>(Fail(doc.error()));
  if (!a) {
    return Fail(
        Wrapf(a.error(), "解析任务状态失败: {}（响应片段: {}）", a.error(), Snippet(resp->body)));
  }
  // "status" wins over "state" unless it is blank: " Succeeded " becomes "succeeded" and matches.
  std::string word = text::ToLower(text::TrimSpace(FirstNonBlank({&a->status, &a->state})));
  VideoTask t;
  t.progress = a->progress;
  if (DoneStates().contains(word)) {
    t.state = "done";
    // The first address that is not blank counts, in this order.
    t.url = FirstNonBlank({&a->url, &a->video_url, &a->output});
    t.model = a->model;
    return t;
  }
  if (FailedStates().contains(word)) {
    t.state = "failed";
    // The "error" member is preferred; the top-level message serves only when it yields nothing.
    t.detail = VideoErrorText(a->error);
    if (t.detail.empty()) t.detail = std::string(text::TrimSpace(a->message));
    return t;
  }
  if (PendingStates().contains(word)) {
    t.state = "pending";
    return t;
  }
  // An unknown word is an error rather than pending, so an unexpected answer does not keep the
  // caller waiting until the timeout. A blank state ends here too.
  return Fail(Errorf("生成服务返回未知任务状态 {}（响应片段: {}）", text::Quote(word),
                     Snippet(resp->body)));
}

talven::Result<Result> Client::FetchVideo(const Context& ctx, const VideoConfig& v,
                                          std::string_view url) const {
  auto [dl_ctx, cancel] = Context::WithTimeout(ctx, kVideoDownloadTimeout);
  // A relative result URL belongs to the video service that gave it.
  auto d = DownloadRaw(http_, dl_ctx, url, v.base_url, kMaxVideoBytes, kVideoDownloadTimeout);
  cancel();
  if (!d) return Fail(d.error());
  // An empty body is refused here, so a successful result always has data.
  if (d->body.empty()) return Fail("下载到的视频为空");
  Result r;
  // The declared type decides when it is one of these three. With any other, such as
  // application/octet-stream, the bytes themselves are looked at.
  std::string ct = text::ToLowerASCII(text::TrimSpace(d->content_type));
  if (ct == "video/mp4") {
    r.ext = ".mp4";
  } else if (ct == "video/webm") {
    r.ext = ".webm";
  } else if (ct == "video/quicktime") {
    r.ext = ".mov";
  } else {
    r.ext = ExtOfVideo(d->body);
  }
  // Moved only now, because ExtOfVideo above still reads the body.
  r.data = std::move(d->body);
  return r;
}

// Uses the same signatures and minimum lengths as Detect for these formats, but falls back to
// .mp4, so the result always has an extension.
std::string ExtOfVideo(std::string_view d) {
  if (d.size() > 12 && d.substr(4, 4) == "ftyp") return d.substr(8, 4) == "qt  " ? ".mov" : ".mp4";
  if (d.size() > 4 && d.starts_with("\x1a\x45\xdf\xa3")) return ".webm";
  return ".mp4";
}

}  // namespace talven::media
