/*
 * Converts the stop route's bodies to and from JSON, leaving empty ids out of what it writes.
 */
#include "internal/gateway/chatstop/stop.h"

namespace talven::chatstop {

json::Object StopRequest::ToJSON() const {
  // Starts as an explicit object, so a request without a run_id still marshals as {}.
  json::Object o = json::Object::object();
  if (!run_id.empty()) o["run_id"] = run_id;
  return o;
}

Result<StopRequest> StopRequest::FromJSON(const json::Map& j) {
  StopRequest out;
  if (!j.is_object() && !j.is_null()) return Fail("chat: stop request is not an object");
  json::RecordReader rd(j);
  rd.String("run_id", &out.run_id);
  // A number such as 5 ends here.
  if (!rd.ok()) return Fail("chat: run_id is not a string");
  return out;
}

json::Object StopResponse::ToJSON() const {
  json::Object o;
  o["stopped"] = stopped;
  if (!run_id.empty()) o["run_id"] = run_id;
  if (!stopped_ids.empty()) o["stopped_ids"] = stopped_ids;
  o["count"] = count;
  return o;
}

}  // namespace talven::chatstop
