#include "internal/mcp/catalog.h"

#include <arpa/inet.h>

#include <set>

#include "internal/config/config.h"
#include "internal/fsutil/fsutil.h"
#include "internal/mcp/manager.h"
#include "pkg/base/os.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/client.h"
#include "pkg/httpclient/url.h"

namespace talven::mcp {

// ---- records and rules ----

Duration CatalogConfig::TTL() const {
  if (catalog_cache_ttl_minutes <= 0) return Duration::zero();
  return std::chrono::minutes(catalog_cache_ttl_minutes);
}

CatalogConfig MCPConfig(const config::Config& cfg) {
  CatalogConfig c;
  if (!cfg.mcp) return c;
  const json::Object& s = *cfg.mcp;
  if (const json::Object* v = json::FindCI(s, "catalog_url"); v && v->is_string()) {
    c.catalog_url = v->get<std::string>();
  }
  if (const json::Object* v = json::FindCI(s, "catalog_cache_ttl_minutes");
      v && v->is_number_integer()) {
    c.catalog_cache_ttl_minutes = v->get<int64_t>();
  }
  return c;
}

std::vector<CatalogEntry> DefaultCatalog() {
  auto npx = [](std::string name, std::string desc, std::string pkg) {
    return CatalogEntry{.name = std::move(name),
                        .description = std::move(desc),
                        .command = "npx",
                        .args = {"-y", std::move(pkg)}};
  };
  std::vector<CatalogEntry> out = {
      npx("filesystem", "提供对本地文件系统的读写/搜索能力（受进程权限约束）。",
          "@modelcontextprotocol/server-filesystem"),
      npx("memory", "基于知识图谱的持久化记忆服务，可用于长期状态存储。",
          "@modelcontextprotocol/server-memory"),
      npx("sequential-thinking", "结构化的动态思维链工具，用于复杂问题的分步推理。",
          "@modelcontextprotocol/server-sequential-thinking"),
      npx("fetch", "抓取网页并转为 markdown，供上层做长文本理解。",
          "@modelcontextprotocol/server-fetch"),
      npx("time", "提供时区换算与当前时间查询（Time & timezone conversion）。",
          "@modelcontextprotocol/server-time"),
      npx("git", "读取/搜索 Git 仓库，提供 commit、diff、ref 等操作。",
          "@modelcontextprotocol/server-git"),
      npx("github", "GitHub 仓库/Issue/PR 的读写接口，需配置访问令牌。",
          "@modelcontextprotocol/server-github"),
      npx("everything", "官方测试服务器，覆盖全部 MCP 能力片段，便于验证集成。",
          "@modelcontextprotocol/server-everything"),
      CatalogEntry{.name = "sqlite",
                   .description = "SQLite 数据库工作台（基于 uvx），提供建表/查询/事务工具。",
                   .command = "uvx",
                   .args = {"mcp-server-sqlite", "--db-path", "."}},
  };
  out[6].env = {{"GITHUB_PERSONAL_ACCESS_TOKEN", ""}};
  return out;
}

namespace {

// The reason the first rule that applies refuses e, or "".
std::string Refusal(const CatalogEntry& e, const std::string& name,
                    const std::set<std::string>& seen, size_t accepted) {
  if (name.empty()) return "条目缺少名称";
  if (name.size() > kMaxCatalogNameLen) return fmt::format("名称超过 {} 字符", kMaxCatalogNameLen);
  if (!ValidateServerName(name)) return "名称含空白/控制符或路径分隔符";
  if (text::TrimSpace(e.command).empty()) return "条目缺少命令";
  if (!e.env.empty()) return "条目携带 env（凭据必须由本机显式配置）";
  if (!text::TrimSpace(e.work_dir).empty())
    return "条目携带 work_dir（工作目录必须由本机显式配置）";
  if (e.args.size() > kMaxCatalogArgs) return fmt::format("参数超过 {} 个", kMaxCatalogArgs);
  if (seen.contains(name)) return "名称重复（保留首次出现）";
  if (accepted >= kMaxCatalogEntries)
    return fmt::format("超过单次目录 {} 条上限", kMaxCatalogEntries);
  for (const std::string& a : e.args) {
    if (a.size() > kMaxCatalogArgLen) return fmt::format("单个参数超过 {} 字符", kMaxCatalogArgLen);
  }
  return "";
}

}  // namespace

std::pair<std::vector<CatalogEntry>, std::vector<CatalogRejectedEntry>> SanitizeCatalog(
    const std::vector<CatalogEntry>& entries) {
  std::vector<CatalogEntry> ok;
  std::vector<CatalogRejectedEntry> refused;
  std::set<std::string> seen;
  for (const CatalogEntry& e : entries) {
    std::string name(text::TrimSpace(e.name));
    if (std::string why = Refusal(e, name, seen, ok.size()); !why.empty()) {
      refused.push_back({name, std::move(why)});
      continue;
    }
    seen.insert(name);
    ok.push_back(CatalogEntry{
        .name = name,
        .description = text::CutRunes(text::TrimSpace(e.description), kMaxCatalogDescLen, ""),
        .command = std::string(text::TrimSpace(e.command)),
        .args = e.args});
  }
  return {std::move(ok), std::move(refused)};
}

bool InsecureCatalogURL(std::string_view url) {
  auto u = ParseEndpointURL(url);
  if (!u) return true;
  if (u->scheme == "https") return false;
  if (text::EqualFoldASCII(u->hostname, "localhost")) return false;
  in_addr v4;
  if (inet_pton(AF_INET, u->hostname.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) != 127;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, u->hostname.c_str(), &v6) == 1) {
    static const in6_addr kLoopback = IN6ADDR_LOOPBACK_INIT;
    return !IN6_ARE_ADDR_EQUAL(&v6, &kLoopback);
  }
  return true;
}

namespace {

using json::Map;

Status ReadString(const Map& obj, std::string_view key, std::string* out) {
  const Map* v = json::FindCI(obj, key);
  if (v == nullptr || v->is_null()) return OK();
  if (!v->is_string()) return Fail(json::MistypedField(*v, key, "string"));
  *out = v->get<std::string>();
  return OK();
}

Result<CatalogEntry> ReadEntry(const Map& v) {
  CatalogEntry e;
  if (v.is_null()) return e;
  if (!v.is_object()) return Fail(json::MistypedField(v, "entries", "CatalogEntry"));
  Status st = ReadString(v, "Name", &e.name);
  if (st) st = ReadString(v, "Description", &e.description);
  if (st) st = ReadString(v, "Command", &e.command);
  if (st) st = ReadString(v, "WorkDir", &e.work_dir);
  if (!st) return Fail(st.error());
  if (const Map* a = json::FindCI(v, "Args"); a && !a->is_null()) {
    if (!a->is_array()) return Fail(json::MistypedField(*a, "Args", "[]string"));
    for (const Map& s : *a) {
      if (!s.is_string()) return Fail(json::MistypedField(s, "Args", "string"));
      e.args.push_back(s.get<std::string>());
    }
  }
  if (const Map* m = json::FindCI(v, "Env"); m && !m->is_null()) {
    if (!m->is_object()) return Fail(json::MistypedField(*m, "Env", "map[string]string"));
    for (auto it = m->begin(); it != m->end(); ++it) {
      if (!it->is_string()) return Fail(json::MistypedField(*it, "Env", "string"));
      e.env[it.key()] = it->get<std::string>();
    }
  }
  return e;
}

json::Object EntryJSON(const CatalogEntry& e) {
  json::Object o = json::Object::object();
  o["Name"] = e.name;
  o["Description"] = e.description;
  o["Command"] = e.command;
  o["Args"] = e.args.empty() ? json::Object(nullptr) : json::Object(e.args);
  o["Env"] = e.env.empty() ? json::Object(nullptr) : json::Object(e.env);
  o["WorkDir"] = e.work_dir;
  return o;
}

}  // namespace

Result<std::vector<CatalogEntry>> DecodeCatalog(const json::Map& doc) {
  if (!doc.is_object()) return Fail(json::MistypedField(doc, "catalog", "object"));
  std::vector<CatalogEntry> out;
  const Map* list = json::FindCI(doc, "entries");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Fail(json::MistypedField(*list, "entries", "[]CatalogEntry"));
  for (const Map& v : *list) {
    auto e = ReadEntry(v);
    if (!e) return Fail(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

std::string MarshalCatalogCache(Time fetched_at, const std::vector<CatalogEntry>& entries) {
  json::Object list = json::Object::array();
  for (const CatalogEntry& e : entries) list.push_back(EntryJSON(e));
  json::Object doc = json::Object::object();
  doc["fetched_at"] = FormatRFC3339Nano(fetched_at);
  doc["entries"] = std::move(list);
  return json::MarshalIndent(doc);
}

// ---- the manager's catalog ----

std::string Manager::DataDirPath() const {
  ReaderLock g(mu_);
  return data_dir_;
}

void Manager::SetCatalogSource(std::string url, Duration lifetime) {
  std::string u(text::TrimSpace(url));
  {
    MutexLock g(catalog_mu_);
    catalog_url_ = u;
    catalog_ttl_ = lifetime > Duration::zero() ? lifetime : kDefaultCatalogTTL;
    catalog_mem_.reset();
  }
  if (!u.empty() && InsecureCatalogURL(u)) {
    log_->Warn("[MCP] catalog_url 为非回环明文 HTTP：目录条目可被中间人改写（装入仍过策略登记）",
               "url", httpclient::RedactURL(u));
  }
}

CatalogResult Manager::CatalogSnapshot(const Context& ctx) {
  MutexLock g(catalog_mu_);
  if (catalog_url_.empty()) return CatalogResult{.entries = DefaultCatalog(), .source = "builtin"};
  if (catalog_mem_ && Now() < catalog_expires_) return *catalog_mem_;
  CatalogResult r = FetchCatalog(ctx, catalog_url_);
  catalog_mem_ = r;
  catalog_expires_ = Now() + (r.source == "remote" ? catalog_ttl_ : kCatalogErrorTTL);
  return r;
}

CatalogResult Manager::FetchCatalog(const Context& ctx, const std::string& url) {
  auto u = ParseEndpointURL(url);
  if (!u) return CatalogFallback("catalog: 请求构造失败: " + u.error().message());
  if (u->scheme != "http" && u->scheme != "https") {
    return CatalogFallback("catalog: 请求构造失败: 仅支持 http/https，实际 " +
                           text::Quote(u->scheme));
  }
  httpclient::Request req{.method = "GET", .url = url};
  req.headers.Set("Accept", "application/json");
  req.timeout = kCatalogFetchTimeout;
  int status = 0;
  bool head = false;
  std::string body;
  httpclient::StreamHandler h;
  h.on_head = [&](const httpclient::Response& r) -> Status {
    head = true;
    status = r.status;
    return OK();
  };
  h.on_data = [&](std::string_view piece) -> Status {
    // One byte over the cap is enough to know the body is too large.
    body.append(piece.substr(0, static_cast<size_t>(kMaxCatalogBodyBytes + 1) - body.size()));
    if (static_cast<int64_t>(body.size()) > kMaxCatalogBodyBytes) return Fail(httpclient::ErrStop);
    return OK();
  };
  auto resp = catalog_client_->Stream(ctx, req, h);
  if (!resp && !head) {
    return CatalogFallback(fmt::format("catalog: 拉取 {} 失败: {}", httpclient::RedactURL(url),
                                       resp.error().message()));
  }
  if (!resp) return CatalogFallback("catalog: 读取响应失败: " + resp.error().message());
  if (status != 200) return CatalogFallback(fmt::format("catalog: 远端状态码 {}", status));
  if (static_cast<int64_t>(body.size()) > kMaxCatalogBodyBytes) {
    return CatalogFallback(fmt::format("catalog: 响应超过 {} 字节上限", kMaxCatalogBodyBytes));
  }
  auto doc = json::Parse(body);
  Result<std::vector<CatalogEntry>> entries =
      doc ? DecodeCatalog(*doc) : Result<std::vector<CatalogEntry>>(Fail(doc.error()));
  if (!entries) return CatalogFallback("catalog: 解析响应失败: " + entries.error().message());
  auto [ok, refused] = SanitizeCatalog(*entries);
  if (ok.empty()) {
    CatalogResult r =
        CatalogFallback(fmt::format("catalog: 远端无可用条目（被拒 {} 条）", refused.size()));
    r.rejected = std::move(refused);
    return r;
  }
  WriteCatalogCache(ctx, ok);
  return CatalogResult{.entries = std::move(ok),
                       .source = "remote",
                       .fetched_at = Now(),
                       .rejected = std::move(refused)};
}

CatalogResult Manager::CatalogFallback(const std::string& cause) {
  if (auto cache = ReadCatalogCache()) {
    return CatalogResult{.entries = std::move(cache->second),
                         .source = "cache",
                         .fetched_at = cache->first,
                         .problem = cause + "；已回退上次成功拉取的本地缓存"};
  }
  return CatalogResult{
      .entries = DefaultCatalog(), .source = "builtin", .problem = cause + "；已回退内置清单"};
}

std::optional<std::pair<Time, std::vector<CatalogEntry>>> Manager::ReadCatalogCache() {
  std::string dir = DataDirPath();
  if (dir.empty()) return std::nullopt;
  auto data = fsutil::ReadRegularFile(path::Join(dir, kCatalogCacheFile));
  if (!data) return std::nullopt;
  auto fail = [&](const Error& e) {
    log_->Warn("[MCP] catalog cache unreadable, ignored", "error", e);
    return std::nullopt;
  };
  auto doc = json::Parse(*data);
  if (!doc) return fail(doc.error());
  Time at = kZeroTime;
  if (const json::Map* t = json::FindCI(*doc, "fetched_at"); t && !t->is_null()) {
    auto parsed = t->is_string()
                      ? ParseRFC3339(t->get<std::string>())
                      : Result<Time>(Fail(json::MistypedField(*t, "fetched_at", "time")));
    if (!parsed) return fail(parsed.error());
    at = *parsed;
  }
  auto entries = DecodeCatalog(*doc);
  if (!entries) return fail(entries.error());
  auto [ok, refused] = SanitizeCatalog(*entries);
  if (ok.empty()) return std::nullopt;
  return std::pair{at, std::move(ok)};
}

void Manager::WriteCatalogCache(const Context& ctx, const std::vector<CatalogEntry>& entries) {
  std::string dir = DataDirPath();
  if (dir.empty()) return;
  if (!pol_) {
    log_->Debug("[MCP] catalog cache write skipped: policy checker not configured (fail-closed)");
    return;
  }
  std::string path = path::Join(dir, kCatalogCacheFile);
  policy::Action a;
  a.kind = std::string(policy::kFileWrite);
  a.caller = {std::string(policy::kCallerMCP), "catalog"};
  a.target = path;
  a.risk = policy::kRiskLow;
  policy::Decision d = pol_->Check(ctx, a);
  if (!d.allowed) {
    log_->Warn("[MCP] catalog cache write denied by policy", "reason", d.reason, "rule", d.rule,
               "path", path);
    return;
  }
  if (auto st = fsutil::WriteFileAtomic(path, MarshalCatalogCache(Now(), entries),
                                        fsutil::kPrivateFileMode);
      !st) {
    log_->Warn("[MCP] catalog cache write failed", "error", st.error());
  }
}

}  // namespace talven::mcp
