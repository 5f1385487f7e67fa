// libcurl, opened on first use instead of at program start: linking it pulls some thirty
// shared libraries into every start of the executable, while only downloads need it.
#pragma once

#include <curl/curl.h>

#include <string>

namespace quillmesh::platform::http {

inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// The entry points the client calls. Complete when `error` is empty.
struct CurlLibrary {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_free) free = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    std::string error;

    bool ok() const { return error.empty(); }
};

// Opens `name` and resolves every entry point; on failure `error` says what is missing.
// The library stays loaded for the life of the process.
CurlLibrary load_curl_library(const char* name);

// The process-wide library: loaded and globally initialised once, safe from any thread.
const CurlLibrary& curl_library();

}  // namespace quillmesh::platform::http
