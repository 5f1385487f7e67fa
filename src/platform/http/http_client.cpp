/*
 * Fetches a URL over libcurl, into memory or a newly created file, and applies its own URL policy
 * at every step of a redirect chain. The loop in http_get checks the URL, performs one request
 * with a fresh handle and sink, then returns the response or takes the redirect target as the next
 * URL. on_data runs inside the transfer and records why it stopped it, which http_get reads
 * afterwards. The policy checks split URLs with curl's own parser, so they see the host as curl
 * reads it.
 */
#include "platform/http/http_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/fs/disk.h"
#include "platform/http/curl_library.h"

namespace quillmesh::platform::http {
namespace {

struct UrlParts {
    std::string scheme;
    std::string host;
};

// Without the library no URL can be judged, so none is allowed.
bool split_url(const std::string& url, UrlParts& out) {
    const CurlLibrary& curl = curl_library();
    if (!curl.ok()) return false;
    std::unique_ptr<CURLU, decltype(curl.url_cleanup)> h(curl.url(), curl.url_cleanup);
    // With flags 0 the parser refuses a URL without a scheme, such as "example.com/a", instead of
    // guessing one.
    if (!h || curl.url_set(h.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    char* host = nullptr;
    bool ok = curl.url_get(h.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl.url_get(h.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
    if (ok) {
        out.scheme = scheme;
        out.host = host;
        std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // host_is_loopback compares exact text, so "LOCALHOST" would be missed without this.
        std::transform(out.host.begin(), out.host.end(), out.host.begin(),
                       [](unsigned char c) { return std::tolower(c); });
    }
    curl.free(scheme);
    curl.free(host);
    return ok;
}

struct Sink {
    std::string body;
    int fd = -1;  // >= 0: the body goes to this file
    std::uint64_t size = 0;
    std::uint64_t cap = 0;
    bool overflow = false;
    bool write_failed = false;
};

// The cap is tested before a piece is stored: with cap 10 and size 8, a piece of 2 bytes fits,
// while one of 3 gives 11 and sets overflow with nothing of it kept.
size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    size_t n = size * count;
    if (sink->size + n > sink->cap) {
        sink->overflow = true;
        return 0;  // makes curl stop with a write error
    }
    if (sink->fd >= 0) {
        if (fs::write_all(sink->fd, std::string_view(data, n)) != 0) {
            sink->write_failed = true;
            return 0;
        }
    } else {
        sink->body.append(data, n);
    }
    sink->size += n;
    return n;
}

struct FileCloser {
    int fd = -1;
    ~FileCloser() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool host_is_loopback(const std::string& host) {
    // The bracketed form is how curl's URL parser returns an IPv6 host.
    if (host == "localhost" || host == "::1" || host == "[::1]") return true;
    // 127.0.0.0/8 in dotted form only; curl has already normalised other spellings.
    if (host.rfind("127.", 0) != 0) return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return dots == 3;
}

bool url_is_allowed(const std::string& url) {
    UrlParts parts;
    if (!split_url(url, parts)) return false;
    if (parts.scheme == "https") return true;
    return parts.scheme == "http" && host_is_loopback(parts.host);
}

bool redirect_is_allowed(const std::string& from, const std::string& to) {
    if (!url_is_allowed(to)) return false;
    UrlParts before, after;
    if (!split_url(from, before) || !split_url(to, after)) return false;
    // As `to` is already allowed, plain HTTP here means a loopback target. It may be reached from
    // HTTP but not from HTTPS, so a chain never drops out of encryption.
    return after.scheme == "https" || before.scheme == "http";
}

Result<GetResponse> http_get(const GetRequest& request) {
    using R = Result<GetResponse>;
    const CurlLibrary& lib = curl_library();
    if (!lib.ok()) return R::failure(lib.error);
    std::string url = request.url;
    // The cast drops fractions, so anything under a second becomes 0, which curl reads as its
    // default connect time-out and as no stall check; the minimum of 1 prevents both.
    const long timeout_s = std::max<long>(
        1, std::chrono::duration_cast<std::chrono::seconds>(request.timeout).count());

    std::string no_proxy = "localhost,127.0.0.1,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* v = std::getenv(name);
        if (v && *v) {
            no_proxy = std::string(v) + "," + no_proxy;
            break;
        }
    }

    FileCloser out;
    if (!request.body_path.empty()) {
        // O_EXCL fails on an existing path, so the truncation in the loop only ever touches a file
        // this call made.
        out.fd = ::open(request.body_path.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (out.fd < 0)
            return R::failure("cannot create " + request.body_path + ": " + std::strerror(errno));
    }

    for (int hop = 0;; ++hop) {
        if (!url_is_allowed(url))
            return R::failure("refused URL (only HTTPS, or HTTP to a loopback address): " + url);

        std::unique_ptr<CURL, decltype(lib.easy_cleanup)> curl(lib.easy_init(), lib.easy_cleanup);
        if (!curl) return R::failure("cannot start an HTTP request");
        // A new sink for each hop makes the cap count one response, not the whole chain.
        Sink sink;
        sink.cap = request.max_body_bytes;
        // Each hop starts the file afresh: a redirect's own body is not the download.
        if (out.fd >= 0 && (::ftruncate(out.fd, 0) != 0 || ::lseek(out.fd, 0, SEEK_SET) != 0))
            return R::failure("cannot write " + request.body_path + ": " + std::strerror(errno));
        sink.fd = out.fd;
        char error_text[CURL_ERROR_SIZE] = {0};
        CURL* c = curl.get();
        lib.easy_setopt(c, CURLOPT_URL, url.c_str());
        lib.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        lib.easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // each hop is checked here
        lib.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        lib.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        lib.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        // A proxy from the environment never sees requests meant for this machine.
        lib.easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
        lib.easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
        lib.easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout_s);
        // A stalled transfer (under one byte a second for the whole time-out) is aborted.
        lib.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        lib.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_s);
        // Zero sets no overall limit. A positive value under a millisecond would cast to 0, which
        // curl also takes as no limit, so it is raised to 1.
        if (request.total_timeout.count() > 0)
            lib.easy_setopt(
                c, CURLOPT_TIMEOUT_MS,
                static_cast<long>(std::max<long long>(
                    1, std::chrono::duration_cast<std::chrono::milliseconds>(request.total_timeout)
                           .count())));
        // This lets curl refuse a body by its announced length; on_data still counts, since a
        // length need not be announced.
        lib.easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                        static_cast<curl_off_t>(request.max_body_bytes));
        lib.easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
        lib.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
        lib.easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        if (!request.user_agent.empty())
            lib.easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());

        CURLcode rc = lib.easy_perform(c);
        // The sink's flags are read before rc because curl reports both stops as the same write
        // error, which would hide the cause.
        if (sink.overflow || rc == CURLE_FILESIZE_EXCEEDED)
            return R::failure("response larger than " + std::to_string(request.max_body_bytes) +
                              " bytes: " + url);
        if (sink.write_failed)
            return R::failure("cannot write " + request.body_path + ": " + std::strerror(errno));
        // The buffer starts zeroed, so an empty one means curl gave no detail and the generic text
        // for the code is used.
        if (rc != CURLE_OK)
            return R::failure(error_text[0] ? std::string(error_text) : lib.easy_strerror(rc));

        long status = 0;
        lib.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        char* location = nullptr;
        lib.easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        // A 3xx without a target, such as 304, counts as a final response.
        bool redirect = status >= 300 && status <= 399 && location != nullptr && *location;
        if (!redirect || !request.follow_redirects)
            return GetResponse{status, std::move(sink.body), url};
        // hop counts redirects already followed: with max_redirects 2, the third redirect fails
        // after three requests.
        if (hop >= request.max_redirects) return R::failure("too many redirects: " + url);
        // A target refused outright is reported as such at the top of the next hop.
        if (url_is_allowed(location) && !redirect_is_allowed(url, location))
            return R::failure("refused redirect from HTTPS to plain HTTP: " +
                              std::string(location));
        // The target is copied while the handle lives: location points into memory that curl frees
        // with it at the end of this pass.
        url = location;
    }
}

}  // namespace quillmesh::platform::http
