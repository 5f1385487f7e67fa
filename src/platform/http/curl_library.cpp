/*
 * Turns a shared library name into a table of libcurl function pointers and shares one such table
 * across the process. Symbols are resolved in sequence, and the first one missing causes the
 * half-filled table to be replaced by one that holds only an error. The first call for the shared
 * table also runs curl's global initialisation; the outcome, good or bad, is kept until the
 * process ends.
 */
#include "platform/http/curl_library.h"

#include <dlfcn.h>

namespace quillmesh::platform::http {
namespace {

CurlLibrary unusable(const std::string& name, const std::string& why) {
    CurlLibrary lib;
    lib.error = "cannot load the HTTP client library " + name + ": " + why;
    return lib;
}

template <typename Fn>
bool resolve(void* handle, const char* symbol, Fn& out) {
    // Fn is deduced from the table's field, so the cast follows curl's own header; a missing
    // symbol leaves the field untouched.
    void* p = dlsym(handle, symbol);
    if (p) out = reinterpret_cast<Fn>(p);
    return p != nullptr;
}

}  // namespace

CurlLibrary load_curl_library(const char* name) {
    // Never closed: libcurl keeps global state for the life of the process.
    void* handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        std::string why = text ? text : "not found";
        // dlerror starts with the file name, which the message already carries.
        std::string prefix = std::string(name) + ": ";
        // For "libcurl.so.4" the prefix is 14 characters, colon and space included.
        if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
        return unusable(name, why);
    }
    CurlLibrary lib;
    const char* missing = nullptr;
    auto need = [&](const char* symbol, auto& fn) {
        // Once a lookup has failed the rest are skipped, so the error names the first missing
        // symbol.
        if (!missing && !resolve(handle, symbol, fn)) missing = symbol;
    };
    need("curl_global_init", lib.global_init);
    need("curl_free", lib.free);
    need("curl_url", lib.url);
    need("curl_url_cleanup", lib.url_cleanup);
    need("curl_url_set", lib.url_set);
    need("curl_url_get", lib.url_get);
    need("curl_easy_init", lib.easy_init);
    need("curl_easy_cleanup", lib.easy_cleanup);
    need("curl_easy_setopt", lib.easy_setopt);
    need("curl_easy_perform", lib.easy_perform);
    need("curl_easy_getinfo", lib.easy_getinfo);
    need("curl_easy_strerror", lib.easy_strerror);
    need("curl_slist_append", lib.slist_append);
    need("curl_slist_free_all", lib.slist_free_all);
    if (missing) return unusable(name, std::string("no symbol ") + missing);
    return lib;
}

const CurlLibrary& curl_library() {
    // A function-local static: the first caller loads, concurrent callers wait for it.
    static const CurlLibrary lib = [] {
        CurlLibrary l = load_curl_library(kCurlLibraryName);
        // ok() must come first: after a failed load global_init is null.
        if (l.ok() && l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            return unusable(kCurlLibraryName, "initialisation failed");
        return l;
    }();
    return lib;
}

}  // namespace quillmesh::platform::http
