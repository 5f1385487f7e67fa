// A small HTTPS GET client for downloads: certificates are verified, redirects are followed
// one hop at a time and only to HTTPS, and the body is capped.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/result.h"

namespace quillmesh::platform::http {

struct GetRequest {
    std::string url;
    std::string user_agent;
    // Limit on connecting and on any stretch without data, in either direction.
    std::chrono::nanoseconds timeout{std::chrono::seconds(30)};
    bool follow_redirects = true;
    int max_redirects = 10;
    // A larger body fails the request instead of filling memory.
    std::uint64_t max_body_bytes = 256ull * 1024 * 1024;
    // Limit on the whole transfer, however steadily data arrives; zero: none.
    std::chrono::nanoseconds total_timeout{0};
    // Non-empty: the body goes to this file (created new, never through a link) instead of
    // memory, and the response's body stays empty.
    std::string body_path;
};

struct GetResponse {
    long status = 0;
    std::string body;
    std::string final_url;
};

// HTTPS anywhere; plain HTTP only to a loopback address (local servers and tests).
bool url_is_allowed(const std::string& url);
bool host_is_loopback(const std::string& host);
// An allowed target that keeps TLS once the chain had it: an HTTPS server cannot send the
// client to a plain-HTTP service on this machine.
bool redirect_is_allowed(const std::string& from, const std::string& to);

// The response of the last hop, whatever its status; an error when the request cannot be
// made or completed (refused address, transport failure, body too large, redirect loop).
Result<GetResponse> http_get(const GetRequest& request);

}  // namespace quillmesh::platform::http
