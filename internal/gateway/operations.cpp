// Operations endpoints: the node identity and trust table, the named secrets
// (values leave only masked), the loaded plug-ins, the JSON strategies (load
// and run) and the cloud arbitrator's state. Errors use the older body, apart
// from the secret store's refusals and failures (newer body).
#include <algorithm>

#include "internal/arbitrator/arbitrator.h"
#include "internal/gateway/requests.h"
#include "internal/gateway/respond.h"
#include "internal/gateway/routes.h"
#include "internal/network/network.h"
#include "internal/plugin/runtime.h"
#include "internal/secrets/secrets.h"
#include "internal/strategy/interpreter.h"
#include "pkg/base/json_raw.h"
#include "pkg/base/text.h"

namespace talven::gateway {

namespace {

// Answers the operations routes from the service pointers in OperationsDeps, which may be null.
// Without its service, a route for identity, trust, secrets or loading and running strategies
// answers 503, while the plug-in and strategy lists come back empty and the arbitrator reports
// "disabled". Handlers with a body check its shape before calling the service, then turn the
// service's result or error into the reply. OperationsRoutes binds them to their paths with the
// same body limits that the handlers read with.
constexpr int64_t kSecretBodyLimit = 64 << 10;
constexpr int64_t kStrategyBodyLimit = 1 << 20;
constexpr size_t kChecksumPrefix = 12;
// The comparison is strict: a score of 0.29 is blacklisted, one of exactly 0.3 is still active.
constexpr double kBlacklistBelow = 0.3;
constexpr std::string_view kNoSecrets = "secret store not available";
constexpr std::string_view kNoInterpreter = "strategy interpreter not available";
constexpr std::string_view kBadBody = "invalid request body";

json::Object NodeInfo(const std::string& id, const std::string& key, double score, Time seen,
                      std::string_view status) {
  json::Object o;
  o["node_id"] = id;
  o["public_key"] = key;
  o["trust_score"] = score;
  o["last_seen"] = FormatRFC3339UTC(seen);
  o["status"] = status;
  return o;
}

// A string member that may be absent or null; false for any other type.
bool OptionalString(const json::Map& obj, std::string_view key, std::string* out) {
  // *out is left alone when the member is absent or null, so the value the caller gave it
  // beforehand acts as the default.
  const json::Map* v = json::FindCI(obj, key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

// The raw bytes of the member `key` of an object's text (keys without regard
// to case, the last one winning); empty when absent.
std::string RawMember(std::string_view object, std::string_view key) {
  std::string raw;
  (void)json::ForEachMember(object, [&](const std::string& k, std::string_view v) {
    // Later matches overwrite earlier ones. The value is kept as text, so
    // {"strategy":1,"Strategy":{"x" : 1}} gives {"x" : 1} with its spacing intact.
    if (text::EqualFoldASCII(k, key)) raw = std::string(v);
    return OK();
  });
  // A literal null is treated like a missing member, so the caller has one empty case to deal
  // with.
  return raw == "null" ? std::string() : raw;
}

// The decoded body of an execute call. A field keeps its default when its member is absent or
// null, so a run counts as unconfirmed unless the client says otherwise.
struct ExecuteRequest {
  std::string id;
  strategy::Variables variables;
  bool confirm = false;
};

std::optional<ExecuteRequest> DecodeExecute(const json::Map& req) {
  ExecuteRequest out;
  // A missing strategy_id passes with an empty id; finding no such strategy is left to the
  // interpreter.
  if (!req.is_object() || !OptionalString(req, "strategy_id", &out.id)) return std::nullopt;
  if (const json::Map* v = json::FindCI(req, "variables"); v != nullptr && !v->is_null()) {
    if (!v->is_object()) return std::nullopt;
    for (const auto& [k, val] : v->items()) {
      // One value of another type refuses the whole request: {"a":1} is a 400, {"a":"1"} is
      // accepted.
      if (!val.is_string()) return std::nullopt;
      out.variables[k] = val.get<std::string>();
    }
  }
  if (const json::Map* v = json::FindCI(req, "confirm"); v != nullptr && !v->is_null()) {
    // A string such as "true" is refused rather than converted, so approval takes a real JSON
    // boolean.
    if (!v->is_boolean()) return std::nullopt;
    out.confirm = v->get<bool>();
  }
  return out;
}

void HandleNetworkIdentity(const OperationsDeps& svc, ResponseWriter& w, Request&) {
  if (svc.node_identity == nullptr) return WriteError(w, 503, "节点身份未初始化");
  // The node describes itself: its score is fixed at 1 and its last-seen time is the moment of the
  // request, neither being looked up in the trust store.
  WriteJson(
      w, 200,
      NodeInfo(svc.node_identity->NodeID(), svc.node_identity->PublicKeyHex(), 1, Now(), "active"));
}

void HandleNetworkTrust(const OperationsDeps& svc, ResponseWriter& w, Request&) {
  if (svc.trust_store == nullptr) return WriteError(w, 503, "信任存储未初始化");
  json::Object nodes = json::Object::array();
  for (const network::NodeTrust& n : svc.trust_store->Snapshot()) {
    // The public key goes out empty for these rows, and the status is worked out here from the
    // score on each request.
    nodes.push_back(NodeInfo(n.node_id, "", n.score, n.last_active,
                             n.score < kBlacklistBelow ? "blacklisted" : "active"));
  }
  json::Object body;
  body["nodes"] = std::move(nodes);
  WriteJson(w, 200, body);
}

void HandleListSecrets(const OperationsDeps& svc, ResponseWriter& w, Request&) {
  if (svc.secrets == nullptr) return WriteError(w, 503, kNoSecrets);
  json::Object rows = json::Object::array();
  for (const std::string& name : svc.secrets->Names()) {
    json::Object row;
    row["name"] = name;
    // Names and Get are separate calls. A name whose value can no longer be read is masked as an
    // empty string instead of failing the whole list.
    row["masked"] = secrets::Mask(svc.secrets->Get(name).value_or(""));
    rows.push_back(std::move(row));
  }
  json::Object body;
  // The count has to be taken before rows is moved into the body on the next line.
  body["entries"] = rows.size();
  body["names"] = std::move(rows);
  body["path"] = svc.secrets->Path();
  WriteJson(w, 200, body);
}

void HandleSaveSecret(const OperationsDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.secrets == nullptr) return WriteError(w, 503, kNoSecrets);
  auto req = ReadJSONBody(r, kSecretBodyLimit);
  std::string name, value;
  // The checks run left to right, so is_object guards the member lookups. A missing name or value
  // passes here as "" and is left for Set to judge.
  if (!req || !req->is_object() || !OptionalString(*req, "name", &name) ||
      !OptionalString(*req, "value", &value)) {
    return WriteError(w, 400, kBadBody);
  }
  if (auto st = svc.secrets->Set(name, value); !st) {
    // A refused name or value is the caller's; a failed write is ours, and
    // the store keeps its old contents.
    return WriteFailure(w, Failure::kSecretSet, st.error());
  }
  json::Map body;
  body["status"] = "saved";
  body["name"] = name;
  WriteJson(w, 200, body);
}

void HandleDeleteSecret(const OperationsDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.secrets == nullptr) return WriteError(w, 503, kNoSecrets);
  std::string name(r.PathValue("name"));
  if (auto st = svc.secrets->Delete(name); !st) {
    return WriteFailure(w, Failure::kSecretDelete, st.error());
  }
  json::Map body;
  body["status"] = "deleted";
  body["name"] = name;
  WriteJson(w, 200, body);
}

json::Object PluginJson(const plugin::Plugin& p) {
  json::Object o;
  o["name"] = p.name;
  o["version"] = p.version;
  // Sends at most the first 12 characters; a shorter or empty checksum goes out whole.
  o["checksum"] = p.checksum.substr(0, std::min(kChecksumPrefix, p.checksum.size()));
  o["entrypoints"] = p.metadata.entrypoints;
  o["loaded_at"] = FormatRFC3339(p.loaded_at);
  return o;
}

// {"file", "name" (when read), "reason", "claimed_by" and "still_loaded"
// (when they apply)}.
json::Object RefusedPluginJson(const plugin::RefusedFile& r) {
  json::Object o;
  o["file"] = r.file;
  if (!r.name.empty()) o["name"] = r.name;
  o["reason"] = r.reason;
  if (!r.claimed_by.empty()) o["claimed_by"] = r.claimed_by;
  if (!r.still_loaded.empty()) o["still_loaded"] = r.still_loaded;
  return o;
}

// The plain answer is the array of loaded plug-ins it has always been; with
// "?with=refused" it is {"plugins": that array, "refused": the files of the
// folder refused, with why}, both read at one moment.
void HandleListPlugins(const OperationsDeps& svc, ResponseWriter& w, Request& r) {
  plugin::Listing listing;
  // With no runtime the listing stays empty, so both forms of the answer hold empty arrays rather
  // than an error. One call fetches both lists, which is what keeps them from the same moment.
  if (svc.plugin_rt != nullptr) listing = svc.plugin_rt->ListWithRefused();
  json::Object rows = json::Object::array();
  for (const plugin::Plugin& p : listing.loaded) rows.push_back(PluginJson(p));
  // Any other value of "with", or none, gets the plain array, so older clients see no change.
  if (r.Query().Get("with") != "refused") return WriteJson(w, 200, rows);
  json::Object refused = json::Object::array();
  for (const plugin::RefusedFile& f : listing.refused) refused.push_back(RefusedPluginJson(f));
  json::Object body;
  body["plugins"] = std::move(rows);
  body["refused"] = std::move(refused);
  WriteJson(w, 200, body);
}

void HandleListStrategies(const OperationsDeps& svc, ResponseWriter& w, Request&) {
  // Strategies keep their own JSON form (params as written).
  std::string body = "[";
  if (svc.strategy_ip != nullptr) {
    for (const auto& s : svc.strategy_ip->ListStrategies()) {
      // A size above 1 means something already follows the opening bracket, so the comma goes
      // between entries and not before the first.
      if (body.size() > 1) body += ",";
      body += strategy::Marshal(*s);
    }
  }
  body += "]\n";
  // The body is built by hand here and does not pass through WriteJson, so the content type has to
  // be set, and before the status line is sent.
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

void HandleLoadStrategy(const OperationsDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.strategy_ip == nullptr) return WriteError(w, 503, kNoInterpreter);
  r.SetBodyLimit(kStrategyBodyLimit);
  // The text is kept because the strategy must reach the interpreter as written; ReadJSONBody
  // would leave just the decoded value.
  auto raw = r.ReadBody();
  // The decoded value serves to check that the body starts with a JSON object; a failed read is
  // carried along as an error, so *raw below is touched only after a successful one.
  auto req = raw ? DecodeFirstJSON(*raw) : Result<json::Map>(Fail(raw.error()));
  if (!req || !req->is_object()) return WriteError(w, 400, kBadBody);
  // The first value of the body, as the decoder read it.
  size_t pos = 0;
  auto object = json::ScanValue(*raw, &pos);
  if (!object) return WriteError(w, 400, kBadBody);
  // A body without "strategy" hands over an empty text, so {"other":1} is refused by the
  // interpreter's own parse error, sent back as a 400.
  if (auto st = svc.strategy_ip->LoadFromJSON(RawMember(*object, "strategy")); !st) {
    return WriteError(w, 400, st.error().message());
  }
  json::Map body;
  body["status"] = "loaded";
  WriteJson(w, 200, body);
}

void HandleExecuteStrategy(const OperationsDeps& svc, ResponseWriter& w, Request& r) {
  if (svc.strategy_ip == nullptr) return WriteError(w, 503, kNoInterpreter);
  auto req = ReadJSONBody(r, kStrategyBodyLimit);
  std::optional<ExecuteRequest> in = req ? DecodeExecute(*req) : std::nullopt;
  if (!in) return WriteError(w, 400, kBadBody);
  // The request's context: a client that goes away stops the run.
  Context ctx = in->confirm ? strategy::ContextWithApproval(r.context()) : r.context();
  // Approval travels in the context and so covers this run alone; the next execute call needs its
  // own confirm.
  auto result = svc.strategy_ip->Execute(ctx, in->id, in->variables);
  if (!result) return WriteError(w, 500, result.error().message());
  // Waiting for approval arrives as a successful result, so it must be caught before the 200
  // below. The client gets a 409 and repeats the request with confirm set to true.
  if (result->status == strategy::kPendingApproval) {
    json::Map body;
    body["status"] = strategy::kPendingApproval;
    body["error"] = result->error;
    body["message"] = R"(strategy requires operator confirmation; retry with {"confirm": true})";
    return WriteJson(w, 409, body);
  }
  WriteJson(w, 200, strategy::ToJSON(*result));
}

void HandleArbitratorStatus(const OperationsDeps& svc, ResponseWriter& w, Request&) {
  json::Map body;
  if (svc.arbitrator == nullptr) {
    body["status"] = "disabled";
    return WriteJson(w, 200, body);
  }
  body["status"] = svc.arbitrator->Status();
  body["cached_strategies"] = svc.arbitrator->GetCachedStrategies().size();
  // The member is left out when there is no error, so clients should test for its presence.
  if (std::string why = svc.arbitrator->LastError(); !why.empty()) body["last_error"] = why;
  WriteJson(w, 200, body);
}

}  // namespace

Routes OperationsRoutes(const OperationsDeps& svc) {
  // The execute row is the one marked kDrains, as its handler runs a strategy within the request;
  // the other rows with a body use kKeepsServing.
  static constexpr AreaRoute<OperationsDeps> kRows[] = {
      {"GET", "/api/v1/plugins", HandleListPlugins, kSession},
      {"GET", "/api/v1/strategies", HandleListStrategies, kSession},
      {"POST", "/api/v1/strategies/load", HandleLoadStrategy, kSession, kKeepsServing,
       BodyUpTo(kStrategyBodyLimit)},
      {"POST", "/api/v1/strategies/execute", HandleExecuteStrategy, kSession, kDrains,
       BodyUpTo(kStrategyBodyLimit)},
      {"GET", "/api/v1/arbitrator/status", HandleArbitratorStatus, kSession},
      {"GET", "/api/v1/secrets", HandleListSecrets, kSession},
      {"POST", "/api/v1/secrets", HandleSaveSecret, kSession, kKeepsServing,
       BodyUpTo(kSecretBodyLimit)},
      {"DELETE", "/api/v1/secrets/{name}", HandleDeleteSecret, kSession},
      {"GET", "/api/v1/network/identity", HandleNetworkIdentity, kSession},
      {"GET", "/api/v1/network/trust", HandleNetworkTrust, kSession},
  };
  return Bind(svc, kRows);
}

}  // namespace talven::gateway
