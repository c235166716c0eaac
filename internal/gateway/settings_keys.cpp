#include "internal/gateway/settings_keys.h"

#include <map>
#include <string>

#include "internal/mask/mask.h"
#include "pkg/base/text.h"
#include "pkg/httpclient/url.h"

namespace talven::gateway {

namespace {

Error OriginChanged(std::string_view name) {
  return Errorf("masked api_key for {}: endpoint origin changed, send the key again",
                text::Quote(name));
}

Error NoStoredKey(std::string_view name) {
  return Errorf("masked api_key for {}: no stored key of that name, send the key",
                text::Quote(name));
}

bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

// A URL (a service's base URL, a provider's endpoint) sent back as it was
// shown (mask::URL: user information "****@", credential query values
// "****") is the stored one. Any other masked URL is refused: what it hides
// is unknown, and storing the mask would break the service.
Status KeepMaskedURL(std::string& next, std::string_view old, std::string_view field,
                     std::string_view name) {
  if (!mask::IsMasked(next)) return OK();
  if (!old.empty() && mask::URL(old) == text::TrimSpace(next)) {
    next = std::string(old);
    return OK();
  }
  return Fail(Errorf("masked {} for {}: not the stored address, send the whole URL", field,
                     text::Quote(name)));
}

// One place a key is sent to: the key, the base URL it goes with, and
// whether it was kept from the stored settings rather than sent now.
struct KeyUse {
  std::string key;
  std::string base;
  bool kept = false;
};

// The image service's use and, with a video block, the video service's
// (its own base URL and key, each falling back to the image ones).
std::vector<KeyUse> KeyUses(const media::Config& c, bool image_kept, bool video_kept) {
  std::vector<KeyUse> uses = {{c.api_key, c.base_url, image_kept}};
  if (c.video) {
    const media::VideoConfig& v = *c.video;
    bool own_key = !Blank(v.api_key);
    uses.push_back({own_key ? v.api_key : c.api_key, Blank(v.base_url) ? c.base_url : v.base_url,
                    own_key ? video_kept : image_kept});
  }
  return uses;
}

}  // namespace

bool SameURLOrigin(std::string_view a, std::string_view b) {
  a = text::TrimSpace(a);
  b = text::TrimSpace(b);
  auto pa = httpclient::ParseURL(a);
  auto pb = httpclient::ParseURL(b);
  if (!pa || !pb) return !pa && !pb && a == b;
  return pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

Result<std::vector<model::ProviderConfig>> MergeProviderKeys(
    const std::vector<model::ProviderConfig>& stored, std::vector<model::ProviderConfig> incoming) {
  std::map<std::string, const model::ProviderConfig*> by_name;
  for (const model::ProviderConfig& p : stored) by_name[p.name] = &p;
  for (model::ProviderConfig& p : incoming) {
    auto it = by_name.find(p.name);
    const model::ProviderConfig* old = it == by_name.end() ? nullptr : it->second;
    if (auto st =
            KeepMaskedURL(p.endpoint, old != nullptr ? old->endpoint : "", "endpoint", p.name);
        !st) {
      return Fail(st.error());
    }
    if (p.api_key.empty() || mask::IsMasked(p.api_key)) {
      if (old == nullptr) {
        if (!p.api_key.empty()) return Fail(NoStoredKey(p.name));
      } else {
        if (!old->api_key.empty() && !SameURLOrigin(p.endpoint, old->endpoint)) {
          return Fail(OriginChanged(p.name));
        }
        p.api_key = old->api_key;
      }
    }
    if (p.context_window == 0 && old != nullptr) p.context_window = old->context_window;
  }
  return incoming;
}

Result<media::Config> MergeMediaConfig(const std::optional<media::Config>& stored,
                                       media::Config next) {
  const media::Config old = stored.value_or(media::Config{});
  if (auto st = KeepMaskedURL(next.base_url, old.base_url, "base_url", "media"); !st) {
    return Fail(st.error());
  }
  if (next.video) {
    auto st = KeepMaskedURL(next.video->base_url, old.video ? old.video->base_url : "", "base_url",
                            "media.video");
    if (!st) return Fail(st.error());
  }
  const bool image_kept = Blank(next.api_key) || media::IsMasked(next.api_key);
  if (media::IsMasked(next.api_key) && !stored) return Fail(NoStoredKey("media"));
  next.api_key = media::KeepSecret(next.api_key, old.api_key);
  bool video_kept = true;
  if (next.video) {
    media::VideoConfig& v = *next.video;
    video_kept = Blank(v.api_key) || media::IsMasked(v.api_key);
    if (media::IsMasked(v.api_key) && !old.video) return Fail(NoStoredKey("media.video"));
    v.api_key = media::KeepSecret(v.api_key, old.video ? old.video->api_key : "");
  } else {
    next.video = old.video;
  }

  // A kept key may go only where the stored settings already sent it.
  const std::vector<KeyUse> before = KeyUses(old, false, false);
  const std::vector<KeyUse> after = KeyUses(next, image_kept, video_kept);
  for (size_t i = 0; i < after.size(); ++i) {
    const KeyUse& use = after[i];
    if (!use.kept || Blank(use.key)) continue;
    bool known = false;
    for (const KeyUse& b : before) {
      if (b.key == use.key && SameURLOrigin(b.base, use.base)) known = true;
    }
    if (!known) return Fail(OriginChanged(i == 0 ? "media" : "media.video"));
  }
  return next;
}

}  // namespace talven::gateway
