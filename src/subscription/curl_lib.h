// The libcurl functions that the fetch calls, through one table.
//
// Only `sub update` fetches, yet a program linked with libcurl loads it and
// every library it depends on at each start: with Debian's libcurl that is
// some thirty libraries, 16 ms and 6.6 MiB before main, paid by every status
// poll and every gen. So where libcurl is a shared library (TOVRASK_LAZY_CURL)
// it is loaded when the first fetch starts; the static router builds link it
// and the table holds the linked functions.
#pragma once

#include <curl/curl.h>

#include "platform/error.h"

namespace tovrask {

struct CurlLib {
  decltype(&::curl_global_init) globalInit;
  decltype(&::curl_easy_init) easyInit;
  decltype(&::curl_easy_setopt) easySetopt;
  decltype(&::curl_easy_perform) easyPerform;
  decltype(&::curl_easy_getinfo) easyGetinfo;
  decltype(&::curl_easy_header) easyHeader;
  decltype(&::curl_easy_cleanup) easyCleanup;
  decltype(&::curl_slist_append) slistAppend;
  decltype(&::curl_slist_free_all) slistFreeAll;
  decltype(&::curl_url) url;
  decltype(&::curl_url_set) urlSet;
  decltype(&::curl_url_get) urlGet;
  decltype(&::curl_url_strerror) urlStrerror;
  decltype(&::curl_url_cleanup) urlCleanup;
  decltype(&::curl_free) free;
};

// Loads the library once and initialises it; the error gives the loader's
// reason ("load libcurl.so.4: ...").
Status loadCurl();
// The table; only after loadCurl() has succeeded.
const CurlLib& curl();

// Whether the shared library `soname` loads and has every function above,
// which it does not keep loaded: for tests.
Status checkCurlLib(const char* soname);

}  // namespace tovrask
