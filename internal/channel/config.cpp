#include "internal/channel/config.h"

namespace talven::channel {

json::Object WebhookConfig::ToJSON() const {
  json::Object o;
  o["name"] = Name;
  o["url"] = URL;
  if (!Secret.empty()) o["secret"] = Secret;
  if (Enabled) o["enabled"] = *Enabled;
  if (!Format.empty()) o["format"] = Format;
  if (TimeoutSeconds != 0) o["timeout_seconds"] = TimeoutSeconds;
  if (RunTimeoutSeconds != 0) o["run_timeout_seconds"] = RunTimeoutSeconds;
  if (QueueSize != 0) o["queue_size"] = QueueSize;
  return o;
}

WebhookConfig WebhookConfig::FromJSON(const json::Object& v) {
  WebhookConfig w;
  for (auto [key, out] : {std::pair{"name", &w.Name},
                          {"url", &w.URL},
                          {"secret", &w.Secret},
                          {"format", &w.Format}}) {
    const json::Object* m = json::FindCI(v, key);
    if (m != nullptr && m->is_string()) *out = m->get<std::string>();
  }
  for (auto [key, out] : {std::pair{"timeout_seconds", &w.TimeoutSeconds},
                          {"run_timeout_seconds", &w.RunTimeoutSeconds},
                          {"queue_size", &w.QueueSize}}) {
    const json::Object* m = json::FindCI(v, key);
    if (m != nullptr && m->is_number_integer()) *out = m->get<int64_t>();
  }
  if (const json::Object* m = json::FindCI(v, "enabled"); m != nullptr && m->is_boolean()) {
    w.Enabled = m->get<bool>();
  }
  return w;
}

Config ChannelsConfig(const config::Config& cfg) {
  Config c;
  if (!cfg.Channels || !cfg.Channels->is_object()) return c;
  const json::Object* list = json::FindCI(*cfg.Channels, "webhooks");
  if (list == nullptr || !list->is_array()) return c;
  for (const json::Object& w : *list) {
    // A null entry stays in the list (and fails validation by its index).
    c.Webhooks.push_back(w.is_object() ? WebhookConfig::FromJSON(w) : WebhookConfig{});
  }
  return c;
}

}  // namespace talven::channel
