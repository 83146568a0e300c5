#include "subscription/curl_lib.h"

#ifdef TOVRASK_LAZY_CURL
#include <dlfcn.h>
#endif

#include <string>
#include <type_traits>

namespace tovrask {

namespace {

// The soname every libcurl since 7.16 has had.
constexpr const char* kCurlSoname = "libcurl.so.4";

CurlLib table;

#ifdef TOVRASK_LAZY_CURL

Result<CurlLib> openCurl(const char* soname, bool keep) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return err(std::string("load ") + soname + ": " + (why ? why : "unknown error"));
  }
  CurlLib lib;
  std::string missing;
  auto find = [&](auto& fn, const char* name) {
    void* sym = ::dlsym(h, name);
    if (!sym) missing += missing.empty() ? name : std::string(", ") + name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(sym);
  };
  find(lib.globalInit, "curl_global_init");
  find(lib.easyInit, "curl_easy_init");
  find(lib.easySetopt, "curl_easy_setopt");
  find(lib.easyPerform, "curl_easy_perform");
  find(lib.easyGetinfo, "curl_easy_getinfo");
  find(lib.easyHeader, "curl_easy_header");
  find(lib.easyCleanup, "curl_easy_cleanup");
  find(lib.slistAppend, "curl_slist_append");
  find(lib.slistFreeAll, "curl_slist_free_all");
  find(lib.url, "curl_url");
  find(lib.urlSet, "curl_url_set");
  find(lib.urlGet, "curl_url_get");
  find(lib.urlStrerror, "curl_url_strerror");
  find(lib.urlCleanup, "curl_url_cleanup");
  find(lib.free, "curl_free");
  if (!missing.empty() || !keep) ::dlclose(h);
  // An older libcurl than the fetch needs.
  if (!missing.empty()) return err(std::string("load ") + soname + ": no " + missing);
  return lib;
}

#else

Result<CurlLib> openCurl(const char*, bool) {
  return CurlLib{&::curl_global_init,    &::curl_easy_init,   &::curl_easy_setopt,  &::curl_easy_perform,
                 &::curl_easy_getinfo,   &::curl_easy_header, &::curl_easy_cleanup, &::curl_slist_append,
                 &::curl_slist_free_all, &::curl_url,         &::curl_url_set,      &::curl_url_get,
                 &::curl_url_strerror,   &::curl_url_cleanup, &::curl_free};
}

#endif

}  // namespace

Status loadCurl() {
  // Loaded and initialised once; a failure is kept, as a second attempt
  // would fail the same way.
  static const Status loaded = []() -> Status {
    auto lib = openCurl(kCurlSoname, true);
    if (!lib) return std::unexpected(lib.error());
    table = *lib;
    if (CURLcode rc = table.globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
      return err("cannot initialise libcurl (code " + std::to_string(static_cast<int>(rc)) + ")");
    return {};
  }();
  return loaded;
}

const CurlLib& curl() { return table; }

Status checkCurlLib(const char* soname) {
  auto lib = openCurl(soname, false);
  if (!lib) return std::unexpected(lib.error());
  return {};
}

}  // namespace tovrask
