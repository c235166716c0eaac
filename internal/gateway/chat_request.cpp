// The chat stream request: decoding, the checks made before anything streams,
// the image pre-check, and the assembly of the user's turn and of the direct
// path's conversation.
#include <fmt/format.h>

#include <array>

#include "internal/agent/context/identity.h"
#include "internal/gateway/chat.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/model/provider.h"
#include "internal/model/router.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/logger/logger.h"

namespace talven::gateway {

namespace {

// Goes to the model, not to the console. It announces the list of paths, so
// InjectWorkspaceFileRefs must put that list directly after it.
constexpr std::string_view kAttachmentHeading =
    "【附件】以下文件已由用户上传到工作区（相对路径即下方路径，可直接用 read_file 读取）：";

// Instructions for the model, added after the paths. Neighbouring literals join into one string,
// so only the written \n breaks a line: "3) " and the literal below it form one line.
constexpr std::string_view kAttachmentRules =
    "处理要求（按序执行）：\n"
    "1) 先读再答：凡涉及附件内容的问题，必须先 read_file "
    "读取附件，读完再回答；不得凭文件名猜测内容。\n"
    "2) pdf/docx/xlsx/zip 会被自动提取正文；若工具返回「无法提取/不支持/已加密」之类的原因，\n"
    "   照实转述该原因并给出替代方案（把内容复制成文本、或截图后作为图片发送），不得编造内容。\n"
    "3) "
    "只有在确实尝试读取并失败之后，才可以说明读不到；不得在未读取的情况下宣称\"无证据/"
    "未经核实\"。\n"
    "4) 引用必须逐字：**先 read_file 取到原文、摘出逐字引文，最后才用 verify_quote 核验**\n"
    "   （不要用\"待填/待抽取\"的占位文本预调用，那只会被拒）；核验不过就不要给引号——\n"
    "   改成转述，或按返回的相近线索抄对。多页 PDF 请带上页码（正文有【第 N 页】页锚点，\n"
    "   抬头有总页数）。\n"
    "5) 回答里不要描述这套工具与流程本身，直接给用户结论。";

// How much of the typed text and of the file names an episode keeps.
constexpr size_t kSummaryTextMax = 80;
// The limit covers the label too: "附件：" takes three of the 120 characters.
constexpr size_t kSummaryFilesMax = 120;

// The "history" member: an array of {role, content} objects (null items
// stay empty); any other shape fails the read.
Status ReadHistory(const json::RecordReader& rd, std::vector<ChatHistoryEntry>* out) {
  const json::Map* v = rd.Get("history");
  if (v == nullptr) return OK();
  if (!v->is_array()) return Fail(json::MistypedField(*v, "history", "[]ChatHistoryEntry"));
  // Sized up front, so a null item leaves an entry with an empty role in its place.
  // BuildDirectRequest drops such entries later.
  out->assign(v->size(), ChatHistoryEntry());
  for (size_t i = 0; i < v->size(); ++i) {
    const json::Map& e = (*v)[i];
    if (e.is_null()) continue;
    if (!e.is_object()) return Fail(json::MistypedField(e, "history", "ChatHistoryEntry"));
    json::RecordReader entry(e);
    entry.String("role", &(*out)[i].role);
    entry.String("content", &(*out)[i].content);
    // Checked for each item, so the first mistyped one ends the read. Entries filled by then do
    // not matter, as the caller discards the request on failure.
    if (auto st = entry.status(); !st) return st;
  }
  return OK();
}

model::ContentPart TextPart(std::string_view text) {
  return model::ContentPart{.type = "text", .text = std::string(text)};
}

}  // namespace

Result<ChatStreamRequest> DecodeChatStreamRequest(const json::Map& body) {
  ChatStreamRequest req;
  // Not an error at this point: the empty request is refused later by ParseChatStreamRequest for
  // having neither text nor attachment.
  if (body.is_null()) return req;
  if (!body.is_object()) return Fail(json::MistypedValue(body, "a chat request"));
  json::RecordReader rd(body);
  rd.String("message", &req.message);
  rd.String("model", &req.model);
  rd.Float("temperature", &req.temperature);
  rd.Int("max_tokens", &req.max_tokens);
  rd.Strings("files", &req.files);
  rd.Strings("images", &req.images);
  rd.Strings("workspace_files", &req.workspace_files);
  rd.Bool("use_agent", &req.use_agent);
  // The reads above do not report one by one; a wrong type in any of them shows up in this single
  // check.
  if (auto st = rd.status(); !st) return Fail(st.error());
  if (auto st = ReadHistory(rd, &req.history); !st) return Fail(st.error());
  return req;
}

// The text stays in content even when it is also copied into a text part, and BuildAgentTurn
// relies on that. For "hi", files {"", "f1"} and image "u" the parts are text "hi", file f1 and
// image u, with content still "hi".
model::Message BuildUserMessage(std::string_view text, const std::vector<std::string>& file_ids,
                                const std::vector<std::string>& image_urls) {
  model::Message msg{.role = "user", .content = std::string(text)};
  std::vector<model::ContentPart>& parts = msg.content_parts;
  if (!file_ids.empty()) {
    if (!text.empty()) parts.push_back(TextPart(text));
    for (const std::string& id : file_ids) {
      if (!id.empty()) parts.push_back(model::ContentPart{.type = "file", .file_id = id});
    }
  }
  for (const std::string& url : image_urls) {
    if (url.empty()) continue;
    // Only the first image of a turn without file parts adds the text; otherwise the text part
    // would appear twice.
    if (parts.empty() && !text.empty()) parts.push_back(TextPart(text));
    parts.push_back(model::ContentPart{.type = "image_url", .image_url = model::ImageURLPart{url}});
  }
  return msg;
}

// For one path "a.txt" the block is a blank line, the heading, "- a.txt" and the rules. The
// leading blank line keeps it apart from the typed text when it is appended to content.
model::Message InjectWorkspaceFileRefs(const std::vector<std::string>& paths, model::Message msg) {
  if (paths.empty()) return msg;
  std::string block = "\n\n";
  block += kAttachmentHeading;
  block += '\n';
  for (const std::string& p : paths) {
    block += "- ";
    block += p;
    block += '\n';
  }
  block += kAttachmentRules;
  if (!msg.content_parts.empty()) {
    msg.content_parts.push_back(TextPart(block));
  } else {
    msg.content += block;
  }
  return msg;
}

// The user message must be built first, because the attachment block goes to a different place
// depending on whether the message has parts.
model::Message AssembleUserTurn(const ChatStreamRequest& req) {
  return InjectWorkspaceFileRefs(req.workspace_files,
                                 BuildUserMessage(req.message, req.files, req.images));
}

// For the message " 看看 " with "up/a.pdf" and "up/b.docx" the result is "看看\n附件：a.pdf、b.docx". Text
// and label are cut separately, so a long message cannot push the file names out. Without typed
// text the label stands alone.
std::string TurnSummary(const ChatStreamRequest& req) {
  std::vector<std::string> names;
  for (const std::string& p : req.workspace_files) {
    if (!p.empty()) names.push_back(path::Base(p));
  }
  if (names.empty()) return "";
  std::string label = text::CutRunes("附件：" + text::Join(names, "、"), kSummaryFilesMax);
  std::string typed = text::CutRunes(text::TrimSpace(req.message), kSummaryTextMax);
  return typed.empty() ? label : typed + "\n" + label;
}

AgentTurn BuildAgentTurn(const ChatStreamRequest& req) {
  model::Message turn = BuildUserMessage(req.message, req.files, req.images);
  // Carries the text but not the parts, which forces the attachment block into content and so into
  // the run's input. With the parts attached, the block would become a text part instead.
  model::Message text{.role = "user", .content = std::move(turn.content)};
  return AgentTurn{.input = InjectWorkspaceFileRefs(req.workspace_files, std::move(text)).content,
                   .parts = std::move(turn.content_parts),
                   .summary = TurnSummary(req)};
}

std::string ServerClock(Time now) {
  static constexpr std::array<std::string_view, 7> kWeekdays = {"日", "一", "二", "三",
                                                                "四", "五", "六"};
  // Weekday 0 is Sunday, as the table's order requires, and the remainder keeps the index inside
  // the seven entries. Month and day are printed without padding, the time with two digits.
  CivilTime t = ToLocal(now);
  return fmt::format("{}年{}月{}日 星期{} {:02d}:{:02d}:{:02d}", t.year, t.month, t.day,
                     kWeekdays[static_cast<size_t>(t.weekday) % 7], t.hour, t.minute, t.second);
}

model::ChatRequest BuildDirectRequest(const ChatStreamRequest& req, std::string_view clock) {
  model::ChatRequest out;
  out.model = req.model;
  // An absent temperature or token limit leaves the field as ChatRequest sets it up, so "not
  // given" stays distinct from a given 0.
  if (req.temperature) out.temperature = *req.temperature;
  if (req.max_tokens) out.max_tokens = *req.max_tokens;
  std::string system(agent::kIdentityPrompt);
  system +=
      fmt::format("【系统时钟】现在是 {}（服务器本地时间，回答涉及日期/时间时以此为准）。", clock);
  out.messages.push_back(model::Message{.role = "system", .content = std::move(system)});
  for (const ChatHistoryEntry& h : req.history) {
    // Keeps only what the user and the assistant said. A "system" entry in the client's history is
    // dropped, so the server's own prompt remains the single system message.
    if ((h.role != "user" && h.role != "assistant") || h.content.empty()) continue;
    out.messages.push_back(model::Message{.role = h.role, .content = h.content});
  }
  out.messages.push_back(AssembleUserTurn(req));
  return out;
}

std::string ImageRefusalText(std::string_view resolved_model) {
  return fmt::format(
      "当前模型「{}」不支持图像输入：DeepSeek 仅 deepseek-flash（V4.1 Flash）可读图。"
      "请到「设置 → 模型服务商」把该配置的 model 改为 deepseek-flash 后重试。",
      resolved_model.empty() ? std::string_view("(未配置模型)") : resolved_model);
}

// Control passes a fixed line: until the stream headers are set, refusals are plain HTTP errors
// with a status; after that, a refusal has to travel as an event frame. Either way an empty result
// tells the caller that the answer is already written.
std::optional<ChatStreamRequest> ParseChatStreamRequest(const ChatDeps& svc, ResponseWriter& w,
                                                        Request& r) {
  if (svc.model_router == nullptr) {
    WriteError(w, 503, "model router not available");
    return std::nullopt;
  }
  auto body = ReadJSONBody(r, kChatBodyLimit);
  if (RefuseUnreadChatBody(w, body)) return std::nullopt;
  // A body that failed to parse and one with a mistyped member end in the same 400 below.
  auto req = body ? DecodeChatStreamRequest(*body) : Result<ChatStreamRequest>(Fail(body.error()));
  if (!req) {
    WriteError(w, 400, "invalid request body");
    return std::nullopt;
  }
  if (req->message.empty() && req->files.empty() && req->images.empty() &&
      req->workspace_files.empty()) {
    WriteError(w, 400, "message or attachment is required");
    return std::nullopt;
  }
  // Text, images and history are logged as sizes only; the file ids are logged in full.
  logger::Info("chat stream request", "model", req->model, "text_len",
               static_cast<int64_t>(req->message.size()), "files", req->files, "images",
               static_cast<int64_t>(req->images.size()), "workspace_files",
               static_cast<int64_t>(req->workspace_files.size()), "history",
               static_cast<int64_t>(req->history.size()));

  // Set only after the checks above, since their error answers must not be labelled as an event
  // stream.
  httpserver::Headers& h = w.Header();
  h.Set("Content-Type", "text/event-stream");
  h.Set("Cache-Control", "no-cache");
  h.Set("Connection", "keep-alive");
  h.Set("X-Accel-Buffering", "no");
  // Every response writer of this server flushes piecewise, so the refusal
  // "streaming not supported" has no case here.

  if (req->files.empty() && req->images.empty()) return std::move(*req);
  // Provider files go through the same check as images. If the model name cannot be resolved, an
  // empty configuration is judged instead, and the refusal text then shows its placeholder for the
  // model name.
  auto resolved = svc.model_router->ResolveConfig(req->model);
  model::ProviderConfig provider = resolved ? *resolved : model::ProviderConfig{};
  if (model::SupportsImageInput(provider)) return std::move(*req);

  logger::Warn("chat stream rejected: model cannot read images", "requested", req->model,
               "resolved_model", provider.model, "provider", provider.provider);
  json::Object frame;
  // "error" comes before "type" because a frame's members go in the order of their names.
  frame["error"] = ImageRefusalText(provider.model);
  frame["type"] = "error";
  // A failed write is only logged: the request is over in either case.
  if (auto st = WriteSseFrame(w, frame); !st) {
    logger::Warn("chat stream: 预检错误帧写失败（客户端已断开）", "error", st.error());
  }
  return std::nullopt;
}

}  // namespace talven::gateway
