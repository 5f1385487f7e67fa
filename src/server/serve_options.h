// The options of `serve`, which the command line fills.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace quillmesh::server {

struct ServeOptions {
    std::string host;  // empty: 127.0.0.1
    int32_t port = 0;  // 0: 3847
    bool allow_remote = false;
    std::string auth_token;  // from QUILLMESH_TOKEN unless --auth-token is given
    bool open_browser = true;
    // Told the server's address once its socket is bound, before the first request is served.
    std::function<void(const std::string& url)> listening;
};

}  // namespace quillmesh::server
