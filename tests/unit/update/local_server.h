// A tiny HTTP/1.1 server on a loopback port for download tests. It answers from a fixed
// table, serves a bounded number of requests and stops by itself after a deadline.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmesh::testing {

struct Reply {
    int status = 200;
    std::string body;
    std::string location;  // sent as Location when not empty
};

class LocalServer {
  public:
    explicit LocalServer(std::map<std::string, Reply> routes);
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;

    // http://127.0.0.1:<port>
    std::string base() const;
    // Request paths seen so far, in arrival order.
    std::vector<std::string> requests() const;
    std::string last_user_agent() const;

  private:
    void serve();
    void answer(int fd);

    std::map<std::string, Reply> routes_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> seen_;
    std::string user_agent_;
    std::thread thread_;
};

// A gzip tar archive of `dir`'s entries (names relative to `dir`), as bytes.
std::string make_tarball(const std::string& dir);

}  // namespace quillmesh::testing
