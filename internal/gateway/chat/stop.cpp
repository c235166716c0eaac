#include "internal/gateway/chat/stop.h"

namespace talven::chat {

json::Object StopRequest::ToJSON() const {
  json::Object o = json::Object::object();
  if (!RunID.empty()) o["run_id"] = RunID;
  return o;
}

Result<StopRequest> StopRequest::FromJSON(const json::Map& j) {
  StopRequest out;
  if (j.is_null()) return out;
  if (!j.is_object()) return Fail("chat: stop request is not an object");
  const json::Map* id = json::FindCI(j, "run_id");
  if (id != nullptr && !id->is_null()) {
    if (!id->is_string()) return Fail("chat: run_id is not a string");
    out.RunID = id->get<std::string>();
  }
  return out;
}

json::Object StopResponse::ToJSON() const {
  json::Object o;
  o["stopped"] = Stopped;
  if (!RunID.empty()) o["run_id"] = RunID;
  if (!StoppedIDs.empty()) o["stopped_ids"] = StoppedIDs;
  o["count"] = Count;
  return o;
}

}  // namespace talven::chat
