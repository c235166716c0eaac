// The skill market: the listing of an outside market service and the install
// of one of its items into the skill registry. An item's definition is kept
// byte for byte as served, so that its Ed25519 signature (over the compacted
// definition) can be checked with the configured market key; a package named
// by the item comes only from the market's own base and must match the
// SHA-256 the signed definition gives. Nothing is cached. Errors use the
// older body.
#include <sodium.h>

#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/gateway/skills.h"
#include "internal/skill/registry.h"
#include "pkg/base/hex.h"
#include "pkg/base/json_raw.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/client.h"
#include "pkg/logger/logger.h"

namespace talven::gateway {

namespace {

constexpr Duration kStoreTimeout = std::chrono::seconds(20);
// Longer than the listing's timeout because a package may be up to 17 MiB, where a listing is cut
// at 1 MiB.
constexpr Duration kPackageTimeout = std::chrono::seconds(60);
constexpr int64_t kStoreAnswerLimit = 1 << 20;
constexpr int64_t kMaxPackageBytes = 17 << 20;
constexpr int64_t kInstallBodyLimit = 64 << 10;
// Joined to the base as plain text, which works because ApplyMarketConfig has stripped the base's
// trailing slashes.
constexpr std::string_view kListingPath = "/api/v1/market/skill";

// A failed market call: the status the market answered (0 for any other
// failure) and the whole text.
struct StoreError {
  int status = 0;
  Error err;
};

// One item as the market lists it; `definition` is its raw JSON text.
struct MarketItem {
  int64_t id = 0;
  std::string name, version, author, category, icon, description, signature;
  // Unset when the item has no tags member, which the listing shows as null; an empty list stays
  // an empty array.
  std::optional<std::vector<std::string>> tags;
  std::string definition;
};

// The raw text of the member `key` (without regard to case, the last one
// winning); empty when absent.
std::string RawMember(std::string_view object, std::string_view key) {
  std::string raw;
  (void)json::ForEachMember(object, [&](const std::string& k, std::string_view v) {
    // The walk goes on after a match, so a later duplicate overwrites an earlier one:
    // {"Items":[1],"items":[2]} gives "[2]". Both callers have parsed or validated the text
    // beforehand, so the walk's own status is dropped.
    if (text::EqualFoldASCII(k, key)) raw = std::string(v);
    return OK();
  });
  return raw;
}

// Reads the item twice: the parsed form gives the plain fields, and the raw text gives the
// definition. Writing the definition back from the parsed form could change its bytes and so break
// the signature check.
Result<MarketItem> DecodeItem(std::string_view raw) {
  auto obj = json::Parse(raw);
  if (!obj) return Fail(obj.error());
  if (!obj->is_object()) return Fail(json::MistypedValue(*obj, "a market item"));
  MarketItem it;
  json::RecordReader r(*obj, json::RecordReader::kNoNullItems | json::RecordReader::kPlainErrors);
  r.Int("id", &it.id);
  for (auto [key, out] : {std::pair{"name", &it.name},
                          {"version", &it.version},
                          {"author", &it.author},
                          {"category", &it.category},
                          {"icon", &it.icon},
                          {"description", &it.description},
                          {"signature", &it.signature}}) {
    r.String(key, out);
  }
  if (r.Get("tags") != nullptr) r.Strings("tags", &it.tags.emplace());
  if (!r.ok()) return Fail(r.status().error());
  it.definition = RawMember(raw, "definition");
  // A null definition counts as a missing one, so later code has to test for empty alone.
  if (it.definition == "null") it.definition.clear();
  return it;
}

// The listing answer's `items`, each kept with its definition's bytes.
Result<std::vector<MarketItem>> DecodeListing(std::string_view body) {
  // The steps below cut pieces out of the raw text, so the whole body is validated first. This is
  // also where a listing cut off at the size limit fails.
  if (!json::Validate(body)) return Fail("json: the listing is not valid JSON");
  size_t pos = 0;
  auto top = json::ScanValue(body, &pos);
  if (!top) return Fail(top.error());
  if (!top->starts_with("{")) {
    return Fail(json::MistypedValue(json::KindNameOfRaw(*top), "a market listing"));
  }
  std::string items = RawMember(*top, "items");
  std::vector<MarketItem> out;
  // A missing or null items member is an empty market and not an error.
  if (items.empty() || items == "null") return out;
  if (!items.starts_with("[")) {
    return Fail(json::MistypedPlain("array", "value", "items"));
  }
  // One item that does not decode fails the whole listing; the items before it are not returned.
  Status st = json::ForEachElement(items, [&](std::string_view raw) -> Status {
    auto it = DecodeItem(raw);
    if (!it) return Fail(it.error());
    out.push_back(std::move(*it));
    return OK();
  });
  if (!st) return Fail(st.error());
  return out;
}

// One call of the market: GET base + path, no credentials of ours.
Result<std::vector<MarketItem>> FetchListing(const Context& ctx, const std::string& base,
                                             StoreError* failure) {
  const std::string method = "GET";
  std::string_view path = kListingPath;
  httpclient::Client client;
  httpclient::Request req{.method = method, .url = base + std::string(path)};
  req.headers.Set("Content-Type", "application/json");
  req.timeout = kStoreTimeout;
  req.max_body_bytes = kStoreAnswerLimit;
  req.truncate_body = true;  // a longer answer then fails to decode
  auto resp = client.Do(ctx, req);
  // Records the failure for the caller and returns the same error. The handlers need both: the
  // status for UpstreamStatus and the message for the error body.
  auto fail = [&](int status, Error e) -> Result<std::vector<MarketItem>> {
    *failure = StoreError{status, e};
    return Fail(std::move(e));
  };
  if (!resp) {
    return fail(0, resp.error().Wrap(fmt::format("store: {} {}", method, path)));
  }
  // Every status from 300 up counts as a failure, and the market's own answer goes into the text.
  // A 404 with the body " gone " ends in "upstream 404: gone".
  if (resp->status >= 300) {
    return fail(resp->status, Errorf("store: {} {}: upstream {}: {}", method, path, resp->status,
                                     text::TrimSpace(resp->body)));
  }
  // A success with an empty body is taken as an empty listing, since decoding it would fail as
  // invalid JSON.
  if (resp->body.empty()) return std::vector<MarketItem>{};
  auto items = DecodeListing(resp->body);
  if (!items) {
    return fail(0, items.error().Wrap(fmt::format("store: decode {} {}", method, path)));
  }
  return items;
}

// The market's own status for the few that mean something to the caller.
int UpstreamStatus(const StoreError& e) {
  // A 404 from the market stays 404, while a 500 becomes 502. So does status 0, which stands for a
  // failed connection or an answer that did not decode.
  for (int s : {400, 404, 409, 410}) {
    if (e.status == s) return s;
  }
  return 502;
}

// Puts the base before a path that starts with "/" and returns anything else trimmed but otherwise
// unchanged, including an empty text or a full address. One trailing slash of the base is dropped
// so that the join has a single one.
std::string AbsoluteMarketUrl(std::string_view base, std::string_view path) {
  std::string p(text::TrimSpace(path));
  if (p.empty() || !p.starts_with("/")) return p;
  if (base.ends_with("/")) base.remove_suffix(1);
  return std::string(base) + p;
}

// The trimmed string member `key` of a definition, "" when it is not there
// or the definition is no object.
std::string DefinitionField(const std::string& definition, std::string_view key) {
  if (definition.empty()) return "";
  auto obj = json::Parse(definition);
  if (!obj || !obj->is_object()) return "";
  // The name is matched without regard to case, as RawMember does. A member that is not a string
  // gives "", so callers treat a mistyped field like a missing one.
  const json::Map* v = json::FindCI(*obj, key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(text::TrimSpace(v->get<std::string>()));
}

// Checks a detached Ed25519 signature given in hex against the raw key bytes, not their hex form.
// Each early refusal has its own text, which the install handler passes on in its 403.
Status VerifyMarketSignature(const std::string& key, const std::string& definition,
                             std::string_view signature) {
  std::string_view sig_hex = text::TrimSpace(signature);
  if (sig_hex.empty()) return Fail("missing signature");
  if (key.size() != crypto_sign_PUBLICKEYBYTES) return Fail("invalid public key length");
  if (definition.empty() || !json::Validate(definition)) return Fail("invalid definition json");
  // What the market signs: the definition without blanks outside strings,
  // otherwise exactly as served.
  std::string compact = json::Compact(definition, /*escape_html=*/false);
  std::string sig;
  if (!hex::Decode(sig_hex, &sig)) return Fail("signature is not valid hex");
  // The length has to be tested first: the libsodium call takes no signature length and reads
  // crypto_sign_BYTES bytes from the pointer, so a shorter string would be read past its end. The
  // || stops before the call in that case.
  if (sig.size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                  reinterpret_cast<const unsigned char*>(compact.data()),
                                  compact.size(),
                                  reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return Fail("ed25519 verification failed");
  }
  return OK();
}

std::string Sha256Hex(std::string_view data) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hex::Encode(sum, sizeof sum);
}

// The package an item names, from the market's own base, after its checks.
Result<std::string> FetchMarketPackage(const Context& ctx, std::string_view base,
                                       const std::string& package_url,
                                       const std::string& package_sha256) {
  // The path is glued straight to the base, so it must begin with "/". Without that slash its
  // first characters could run into the host name and send the request elsewhere.
  if (!package_url.starts_with("/")) {
    return Fail(Errorf("package_url 必须是相对路径（当前 {}）", text::Quote(package_url)));
  }
  if (base.ends_with("/")) base.remove_suffix(1);
  httpclient::Client client;
  httpclient::Request req{.method = "GET", .url = std::string(base) + package_url};
  req.timeout = kPackageTimeout;
  // Reads one byte more than allowed so that a package of exactly the limit can be told from a
  // longer one: 17825792 bytes pass, and 17825793 are refused below. Truncation keeps a longer
  // body from being an error of the client, so the refusal has its own text.
  req.max_body_bytes = kMaxPackageBytes + 1;
  req.truncate_body = true;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error().Wrap("下载失败"));
  // Stricter than the listing, which takes any status below 300: a package has to come with
  // exactly 200.
  if (resp->status != 200) return Fail(Errorf("下载失败: HTTP {}", resp->status));
  if (static_cast<int64_t>(resp->body.size()) > kMaxPackageBytes) return Fail("技能包超出上限");
  std::string got = Sha256Hex(resp->body);
  // Hex digits of either case match. An empty or shortened hash never equals the full 64 digits,
  // so an item without package_sha256 is refused here. The message shows the first 16 digits of
  // each side.
  if (!text::EqualFoldASCII(got, package_sha256)) {
    return Fail(Errorf("sha256 不符（期望 {}…，实际 {}…）——包可能已被替换",
                       package_sha256.substr(0, 16), got.substr(0, 16)));
  }
  // The body is a member of a local result, which a plain return would copy, so it is moved out;
  // it may be many megabytes.
  return std::move(resp->body);
}

// Builds the row a client sees for an item. The definition and the signature stay out of it. The
// icon, install_name and display_name are left out when empty, while tags is written even when it
// is null.
json::Object MarketSummary(const MarketItem& it, std::string_view base) {
  json::Object o;
  o["id"] = it.id;
  o["name"] = it.name;
  o["version"] = it.version;
  o["author"] = it.author;
  o["category"] = it.category;
  o["tags"] = it.tags ? json::Object(*it.tags) : json::Object(nullptr);
  o["description"] = it.description;
  if (std::string icon = AbsoluteMarketUrl(base, it.icon); !icon.empty()) o["icon"] = icon;
  // The name inside the definition may differ from the item's own name, for example "tidy" in an
  // item called "tidy-item". An install request has to give the item's name.
  if (std::string n = DefinitionField(it.definition, "name"); !n.empty()) o["install_name"] = n;
  if (std::string n = DefinitionField(it.definition, "display_name"); !n.empty()) {
    o["display_name"] = n;
  }
  return o;
}

}  // namespace

// Fills in the address and key that the handlers below rely on: a trimmed base without trailing
// slashes and the key as raw bytes. An empty base turns the market off.
void ApplyMarketConfig(MarketDeps& svc, std::string_view url, std::string_view verify_key_hex) {
  std::string base(text::TrimSpace(url));
  while (base.ends_with("/")) base.pop_back();
  svc.market_url = base;
  std::string key_hex(text::TrimSpace(verify_key_hex));
  if (!key_hex.empty()) {
    auto key = hex::Decode(key_hex);
    if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
      // A key that is not hex logs the decoder's message. One that decodes to the wrong length has
      // no such message and logs null.
      json::Map err = key ? json::Map(nullptr) : json::Map(key.error().message());
      logger::Warn("[KERNEL] invalid market verify key ignored, signature check disabled", "error",
                   err);
    } else {
      svc.market_key = std::move(*key);
    }
  }
  if (!svc.market_url.empty() && svc.market_key.empty()) {
    logger::Warn(
        "[KERNEL] skill market configured but signature verification is DISABLED (market verify "
        "key is empty): set market.verify_key_hex to enable");
  }
}

namespace {

void HandleSkillMarket(const MarketDeps& svc, ResponseWriter& w, Request& r) {
  json::Object body;
  // A market that is not configured is an ordinary state for the listing, so it answers 200 with
  // enabled false. The install handler answers 400 for the same state.
  if (svc.market_url.empty()) {
    body["enabled"] = false;
    return WriteJson(w, 200, body);
  }
  StoreError failure;
  auto items = FetchListing(r.context(), svc.market_url, &failure);
  if (!items) return WriteError(w, UpstreamStatus(failure), items.error().message());
  json::Object rows = json::Object::array();
  for (const MarketItem& it : *items) rows.push_back(MarketSummary(it, svc.market_url));
  body["base_url"] = svc.market_url;
  body["enabled"] = true;
  body["items"] = std::move(rows);
  WriteJson(w, 200, body);
}

// Fetches the listing anew, finds the item by name, checks its signature, fetches its package if
// it names one, and passes the result to the registry. Every refusal before Install returns
// without touching the registry.
void HandleSkillMarketInstall(const MarketDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.market_url.empty()) {
    return WriteError(w, 400,
                      "skill market not configured: set market.base_url in data/config.json");
  }
  if (svc.skill_reg == nullptr) return WriteError(w, 503, "skill registry not initialized");
  auto req = ReadJSONBody(r, kInstallBodyLimit);
  std::string name;
  if (!req || !req->is_object()) return WriteError(w, 400, "invalid request body");
  json::RecordReader fields(*req);
  fields.String("name", &name);
  if (!fields.ok()) return WriteError(w, 400, "invalid request body");
  name = std::string(text::TrimSpace(name));
  if (name.empty()) return WriteError(w, 400, "name is required");
  StoreError failure;
  auto items = FetchListing(r.context(), svc.market_url, &failure);
  if (!items) return WriteError(w, UpstreamStatus(failure), items.error().message());
  const MarketItem* item = nullptr;
  for (const MarketItem& it : *items) {
    // The match is exact, case included, and the first item of that name wins. The pointer stays
    // valid because the list is not changed afterwards.
    if (it.name == name) {
      item = &it;
      break;
    }
  }
  if (item == nullptr) return WriteError(w, 404, "skill not found in market: " + name);
  // Done before package_url and package_sha256 are read, so with a key set both come from a
  // definition whose signature has been checked.
  if (!svc.market_key.empty()) {
    if (auto st = VerifyMarketSignature(svc.market_key, item->definition, item->signature); !st) {
      return WriteError(w, 403, "market package signature invalid: " + st.error().message());
    }
  }
  std::string payload = item->definition;
  // A definition that names a package is only a pointer to it: the package's bytes replace the
  // definition as what gets installed. Without package_url the definition itself is the payload.
  if (std::string url = DefinitionField(item->definition, "package_url"); !url.empty()) {
    // The package is checked against a hash in the definition. Without a key nothing vouches for
    // that hash, so the install stops before any download.
    if (svc.market_key.empty()) {
      return WriteError(
          w, 403, "市场验签公钥未配置（market.verify_key_hex）：无法校验技能包来源，已拒绝安装");
    }
    auto pkg = FetchMarketPackage(r.context(), svc.market_url, url,
                                  DefinitionField(item->definition, "package_sha256"));
    if (!pkg) return WriteError(w, 502, "技能包不可用：" + pkg.error().message());
    payload = std::move(*pkg);
  }
  auto names = svc.skill_reg->Install(payload);
  if (!names) {
    const Error& err = names.error();
    // A skill that is already there is a conflict the user can resolve, a payload that can't be
    // used is a 400, and everything else is a 500.
    if (Is(err, skill::ErrSkillExists)) {
      return WriteError(w, 409, "skill already installed: " + name + "（如需重装请先卸载）");
    }
    if (Is(err, skill::ErrNoSkillInPayload) || Is(err, skill::ErrInvalidPayload)) {
      return WriteError(w, 400, "market definition invalid: " + err.message());
    }
    return WriteError(w, 500, "install failed: " + err.message());
  }
  json::Object installed = json::Object::array();
  for (const std::string& n : *names) {
    // A name the registry can't describe is skipped, so this array may be shorter than the list
    // Install returned.
    if (auto info = svc.skill_reg->Info(n)) installed.push_back(SkillSummaryJSON(*info));
  }
  json::Object body;
  body["installed"] = std::move(installed);
  // Counts the whole registry after the install, not just the skills added now.
  body["total"] = svc.skill_reg->ListInfo().size();
  WriteJson(w, 200, body);
}

}  // namespace

Routes MarketRoutes(const MarketDeps& svc) {
  static constexpr AreaRoute<MarketDeps> kRows[] = {
      {"GET", "/api/v1/skills/market", HandleSkillMarket, kSession},
      {"POST", "/api/v1/skills/market/install", HandleSkillMarketInstall, kSession, kKeepsServing,
       BodyUpTo(kInstallBodyLimit)},
  };
  return Bind(svc, kRows);
}

}  // namespace talven::gateway
