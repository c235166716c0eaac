/*
 * Keeps a response in memory; Write and Flush imply status 200 when no WriteHeader came before
 * them.
 */
#include "pkg/httpserver/recorder.h"

namespace talven::httpserver {

void ResponseRecorder::WriteHeader(int status) {
  if (written_) return;
  written_ = true;
  status_ = status;
  // A copy, so later changes through Header() don't show in headers().
  sent_ = header_;
}

Status ResponseRecorder::Write(std::string_view data) {
  if (!written_) WriteHeader(200);
  body_.append(data);
  return OK();
}

Status ResponseRecorder::Flush() {
  if (!written_) WriteHeader(200);
  ++flushes_;
  return OK();
}

Status ResponseRecorder::SetWriteDeadline(std::optional<SteadyTime> when) {
  deadline_ = when;
  return OK();
}

}  // namespace talven::httpserver
