#include "internal/evolution/types.h"

#include "pkg/base/os.h"
#include "pkg/base/text.h"

namespace talven::evolution {

std::string_view SourceExtension(std::string_view target) {
  std::string lower = text::ToLowerASCII(target);
  for (std::string_view ext : kSourceExtensions) {
    if (lower.ends_with(ext)) return ext;
  }
  return "";
}

bool IsBuildDescription(std::string_view target) {
  std::string base = text::ToLowerASCII(path::Base(target));
  return base == text::ToLowerASCII(kModuleFile) || base.ends_with(".cmake");
}

json::Object ChangeProposal::ToJSON() const {
  json::Object o;
  o["id"] = ID;
  o["timestamp"] = FormatRFC3339Nano(Timestamp);
  o["description"] = Description;
  o["target_file"] = TargetFile;
  o["change_type"] = ChangeType;
  o["patch"] = Patch;
  o["reason"] = Reason;
  o["status"] = Status;
  return o;
}

Result<ChangeProposal> ChangeProposal::FromJSON(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  ChangeProposal p;
  if (doc->is_null()) return p;
  if (!doc->is_object()) return Fail("json: a change proposal must be an object");
  // Timestamp and status are the engine's to set; whatever the model wrote
  // there is not read.
  struct Field {
    std::string_view key;
    std::string* into;
  } fields[] = {{"id", &p.ID},
                {"description", &p.Description},
                {"target_file", &p.TargetFile},
                {"change_type", &p.ChangeType},
                {"patch", &p.Patch},
                {"reason", &p.Reason}};
  for (const Field& f : fields) {
    const json::Map* v = json::FindCI(*doc, f.key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return Fail(Errorf("json: {} must be a string", f.key));
    *f.into = v->get<std::string>();
  }
  return p;
}

json::Object ValidationResult::ToJSON() const {
  json::Object o;
  o["proposal_id"] = ProposalID;
  o["compiled"] = Compiled;
  o["tests_passed"] = TestsPassed;
  if (!Regressions.empty()) o["regressions"] = Regressions;
  o["score"] = Score;
  return o;
}

json::Object EvolutionRecord::ToJSON() const {
  json::Object o;
  o["id"] = ID;
  o["timestamp"] = FormatRFC3339Nano(Timestamp);
  o["phase"] = Phase;
  if (Proposal) o["proposal"] = Proposal->ToJSON();
  if (Validation) o["validation"] = Validation->ToJSON();
  o["success"] = Success;
  if (!Error.empty()) o["error"] = Error;
  return o;
}

}  // namespace talven::evolution
