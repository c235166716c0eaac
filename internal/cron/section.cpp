#include "internal/cron/section.h"

namespace talven::cron {

CronSection CronConfig(const config::Config& cfg) {
  CronSection s;
  if (!cfg.cron || !cfg.cron->is_object()) return s;
  const json::Object& v = *cfg.cron;
  if (const json::Object* m = json::FindCI(v, "enabled"); m != nullptr && m->is_boolean()) {
    s.enabled = m->get<bool>();
  }
  if (const json::Object* m = json::FindCI(v, "max_concurrent");
      m != nullptr && m->is_number_integer()) {
    s.max_concurrent = m->get<int64_t>();
  }
  if (const json::Object* m = json::FindCI(v, "jobs"); m != nullptr && m->is_array()) {
    for (const json::Object& j : *m) {
      // A null entry is a job with nothing set: it fails validation rather
      // than vanishing from the list.
      s.jobs.push_back(j.is_object() ? Job::FromJSON(j) : Job{});
    }
  }
  return s;
}

}  // namespace talven::cron
