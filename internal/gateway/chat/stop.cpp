/*
 * Converts a stop request to and from JSON and a stop reply to JSON. Empty ids and lists are left
 * out, while "stopped" and "count" are written even when false or zero.
 */
#include "internal/gateway/chat/stop.h"

namespace talven::chat {

json::Object StopRequest::ToJSON() const {
  json::Object o = json::Object::object();
  if (!RunID.empty()) o["run_id"] = RunID;
  return o;
}

Result<StopRequest> StopRequest::FromJSON(const json::Map& j) {
  StopRequest out;
  // Null passes and yields an empty request.
  if (!j.is_object() && !j.is_null()) return Fail("chat: stop request is not an object");
  json::RecordReader rd(j);
  rd.String("run_id", &out.RunID);
  if (!rd.ok()) return Fail("chat: run_id is not a string");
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
