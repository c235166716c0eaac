/*
 * Reads webhook entries from the configuration document and writes them back as JSON. Neither
 * direction judges a value: FromJSON skips what has the wrong type, and the manager later reports
 * bad entries by their index. ToJSON leaves out members at their empty or zero value, which
 * FromJSON reads back as the same value.
 */
#include "internal/channel/config.h"

namespace talven::channel {

json::Object WebhookConfig::ToJSON() const {
  json::Object o;
  o["name"] = name;
  o["url"] = url;
  if (!secret.empty()) o["secret"] = secret;
  // Written even when false, so an absent flag and an explicit one stay distinct.
  if (enabled) o["enabled"] = *enabled;
  if (!format.empty()) o["format"] = format;
  if (timeout_seconds != 0) o["timeout_seconds"] = timeout_seconds;
  if (run_timeout_seconds != 0) o["run_timeout_seconds"] = run_timeout_seconds;
  if (queue_size != 0) o["queue_size"] = queue_size;
  return o;
}

WebhookConfig WebhookConfig::FromJSON(const json::Object& v) {
  WebhookConfig w;
  for (auto [key, out] : {std::pair{"name", &w.name},
                          {"url", &w.url},
                          {"secret", &w.secret},
                          {"format", &w.format}}) {
    const json::Object* m = json::FindCI(v, key);
    if (m != nullptr && m->is_string()) *out = m->get<std::string>();
  }
  for (auto [key, out] : {std::pair{"timeout_seconds", &w.timeout_seconds},
                          {"run_timeout_seconds", &w.run_timeout_seconds},
                          {"queue_size", &w.queue_size}}) {
    const json::Object* m = json::FindCI(v, key);
    // A fraction such as 2.5 or a quoted "30" is skipped; the field stays 0, which the manager
    // replaces by its default.
    if (m != nullptr && m->is_number_integer()) *out = m->get<int64_t>();
  }
  if (const json::Object* m = json::FindCI(v, "enabled"); m != nullptr && m->is_boolean()) {
    w.enabled = m->get<bool>();
  }
  return w;
}

Config ChannelsConfig(const config::Config& cfg) {
  Config c;
  if (!cfg.channels || !cfg.channels->is_object()) return c;
  const json::Object* list = json::FindCI(*cfg.channels, "webhooks");
  if (list == nullptr || !list->is_array()) return c;
  for (const json::Object& w : *list) {
    // A null entry stays in the list (and fails validation by its index).
    c.webhooks.push_back(w.is_object() ? WebhookConfig::FromJSON(w) : WebhookConfig{});
  }
  return c;
}

}  // namespace talven::channel
