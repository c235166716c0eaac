// libcurl, opened when the first URL is parsed or the first call is made
// rather than when the process starts. The library links twenty-odd others
// (two TLS stacks, Kerberos, LDAP, SSH, IDN, PKCS#11), and loading them, with
// their relocations and constructors, costs a daemon that never calls out
// several MiB of resident memory. Safe from any thread.
#pragma once

#include <curl/curl.h>

#include "pkg/base/error.h"

namespace talven::httpclient {

// The functions of libcurl this package uses.
struct CurlLib {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_reset) easy_reset;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_strerror) multi_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) url_cleanup;
  decltype(&::curl_url_get) url_get;
  decltype(&::curl_url_set) url_set;
  decltype(&::curl_url_strerror) url_strerror;
  decltype(&::curl_free) free;
};

// The library the process uses, opened by the first call; the same table on
// every later call. When it cannot be opened, or lacks a function, every call
// fails with the same error, naming the library and the loader's reason.
Result<const CurlLib*> Curl();

// Opens the library by file or soname into a table of its own (it stays
// loaded). The same errors as Curl(); for tests.
Result<CurlLib> OpenCurl(const char* name);

}  // namespace talven::httpclient
