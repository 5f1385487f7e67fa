/*
 * Runs a small HTTP server on loopback for tests and packs directories into gzip tarballs. The
 * constructor binds the socket and starts one background thread, which takes connections one at a
 * time, records each parsed request's path and User-Agent, and replies from a fixed route table.
 * Tests read those records through accessors that share a mutex with that thread.
 */
#include "local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "test_support.h"

namespace quillmesh::testing {
namespace {

constexpr int kMaxRequests = 64;
constexpr auto kLifetime = std::chrono::seconds(60);

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 302:
            return "Found";
        case 404:
            return "Not Found";
        default:
            return "Status";
    }
}

}  // namespace

LocalServer::LocalServer(std::map<std::string, Reply> routes) : routes_(std::move(routes)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then writes the chosen one back into
    // addr.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("local server: cannot listen on loopback");
    port_ = ntohs(addr.sin_port);
    // Started last, so that serve() finds the socket already listening.
    thread_ = std::thread([this] { serve(); });
}

LocalServer::~LocalServer() {
    stop_ = true;
    // Joining before the close keeps serve() from polling a closed descriptor; an idle loop wakes
    // every 50 ms to recheck stop_.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

std::string LocalServer::base() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> LocalServer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
}

std::string LocalServer::last_user_agent() const {
    std::lock_guard<std::mutex> lock(mu_);
    return user_agent_;
}

void LocalServer::serve() {
    const auto deadline = std::chrono::steady_clock::now() + kLifetime;
    int served = 0;
    while (!stop_ && served < kMaxRequests && std::chrono::steady_clock::now() < deadline) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        answer(fd);
        ::close(fd);
        ++served;
    }
}

void LocalServer::answer(int fd) {
    std::string request;
    char buf[4096];
    // Headers can arrive split over several reads. A 2 s silence, an error or an early close drops
    // the connection unrecorded, yet serve() still counts it towards kMaxRequests.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) return;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        request.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = request.find(' ');
    size_t sp2 = request.find(' ', sp1 + 1);
    // For "GET /a HTTP/1.1", sp1 is 3 and sp2 is 6, giving "/a". A query string stays in the path,
    // so route keys must include it.
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string agent;
    if (size_t at = request.find("\r\nUser-Agent: "); at != std::string::npos) {
        // 14 is the length of the matched text, including its leading CRLF. The match is
        // case-sensitive.
        size_t from = at + 14;
        agent = request.substr(from, request.find("\r\n", from) - from);
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(path);
        user_agent_ = agent;
    }
    Reply reply{404, "not found", ""};
    if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                      "\r\nConnection: close\r\n";
    if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
    out += "\r\n" + reply.body;
    size_t sent = 0;
    while (sent < out.size()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
        // error return instead of a SIGPIPE.
        ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::string make_tarball(const std::string& dir) {
    TempDir out;
    const std::string archive = out("a.tar.gz");
    RunSpec spec;
    // Changing to dir and packing "." stores names relative to it, such as ./x.
    spec.args = {"-czf", archive, "-C", dir, "."};
    auto r = run_program("/usr/bin/tar", spec);
    if (r.code != 0) throw std::runtime_error("tar failed: " + r.err);
    return read_file(archive);
}

}  // namespace quillmesh::testing
