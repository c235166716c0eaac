/*
 * Loads libcurl at run time and fills a table of function pointers from it. OpenCurl opens the
 * library, BindAll looks up each symbol for the table, and Curl keeps one such table for the whole
 * process. After a success the library stays loaded, because the pointers in the table refer to
 * its code.
 */
#include "pkg/httpclient/curl_lib.h"

#include "pkg/base/dynlib.h"
#include "pkg/base/text.h"

namespace talven::httpclient {

namespace {

Status BindAll(void* h, CurlLib* c) {
  Status st;
  auto bind = [&](const char* name, auto* out) {
    // Once a lookup has failed the later ones are skipped, so the status returned is that of the
    // first missing function.
    if (st) st = dynlib::Bind(h, name, out);
  };
  bind("curl_global_init", &c->global_init);
  bind("curl_easy_init", &c->easy_init);
  bind("curl_easy_cleanup", &c->easy_cleanup);
  bind("curl_easy_reset", &c->easy_reset);
  bind("curl_easy_setopt", &c->easy_setopt);
  bind("curl_easy_strerror", &c->easy_strerror);
  bind("curl_multi_init", &c->multi_init);
  bind("curl_multi_cleanup", &c->multi_cleanup);
  bind("curl_multi_setopt", &c->multi_setopt);
  bind("curl_multi_add_handle", &c->multi_add_handle);
  bind("curl_multi_remove_handle", &c->multi_remove_handle);
  bind("curl_multi_perform", &c->multi_perform);
  bind("curl_multi_info_read", &c->multi_info_read);
  bind("curl_multi_poll", &c->multi_poll);
  bind("curl_multi_wakeup", &c->multi_wakeup);
  bind("curl_multi_strerror", &c->multi_strerror);
  bind("curl_slist_append", &c->slist_append);
  bind("curl_slist_free_all", &c->slist_free_all);
  bind("curl_url", &c->url);
  bind("curl_url_cleanup", &c->url_cleanup);
  bind("curl_url_get", &c->url_get);
  bind("curl_url_set", &c->url_set);
  bind("curl_url_strerror", &c->url_strerror);
  bind("curl_free", &c->free);
  return st;
}

}  // namespace

Result<CurlLib> OpenCurl(const char* name) {
  auto h = dynlib::Open(name);
  if (!h) return Fail(h.error());
  CurlLib lib{};
  if (auto st = BindAll(*h, &lib); !st) {
    // No table is handed out on this path, so nothing still points into the library when its
    // handle is closed.
    dynlib::Close(*h);
    return Fail(st.error().Wrap(fmt::format("load {}", text::Quote(name))));
  }
  return lib;
}

Result<const CurlLib*> Curl() {
  // Opened once; the handle is never closed (the library keeps global state).
  static const Result<CurlLib> kLib = OpenCurl(TALVEN_CURL_SONAME);
  // The static holds a failure as well as a success: a load that failed is not tried again.
  if (!kLib) return std::unexpected(kLib.error());
  return &*kLib;
}

}  // namespace talven::httpclient
