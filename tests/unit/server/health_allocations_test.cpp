// The health answer, polled by every client, allocates nothing once a connection's buffers
// have their room: requests on one kept-alive connection of a server as `serve` runs it, the
// whole road from the socket through the screen and the dispatcher and back. It still sees a
// changed VERSION file at once.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string_view>
#include <thread>

#include "process_guards.h"
#include "server_runner.h"
#include "test_support.h"

namespace {

// Allocations made by any thread of the process while counting is on: the test's own thread
// makes none then (raw socket calls into a buffer of its own), the server's are what is counted.
std::atomic<bool> counting{false};
std::atomic<int> counted{0};

void* allocate(std::size_t size) noexcept {
    if (counting.load(std::memory_order_relaxed)) counted.fetch_add(1);
    return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(std::size_t size) {
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}

}  // namespace

// Every form that pairs with the replaced deletes, the nothrow ones included: memory from a
// form left out would be freed by a delete it does not belong to.
void* operator new(std::size_t size) {
    return allocate_or_throw(size);
}
void* operator new[](std::size_t size) {
    return allocate_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}

namespace quillmesh::server {
namespace {

using namespace std::chrono_literals;

// One kept-alive connection whose exchanges allocate nothing on this side.
class KeptAlive {
  public:
    explicit KeptAlive(int port) : fd_(testing::connect_loopback(port)) {
        timeval patience{10, 0};
        if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    }
    ~KeptAlive() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeptAlive(const KeptAlive&) = delete;
    KeptAlive& operator=(const KeptAlive&) = delete;

    // Sends the request and reads its whole answer; the status line's code and the body.
    bool exchange(std::string_view request, int& status, std::string_view& body) {
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, 0);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        std::size_t have = 0;
        while (true) {
            const std::string_view got(buffer_, have);
            const std::size_t head = got.find("\r\n\r\n");
            if (head != std::string_view::npos) {
                constexpr std::string_view field = "Content-Length: ";
                const std::size_t at = got.find(field);
                std::size_t length = 0;
                if (at == std::string_view::npos || at > head) return false;
                std::from_chars(got.data() + at + field.size(), got.data() + head, length);
                if (have >= head + 4 + length) {
                    std::from_chars(got.data() + 9, got.data() + 12, status);
                    body = got.substr(head + 4, length);
                    return have == head + 4 + length;
                }
            }
            if (have == sizeof buffer_) return false;
            const ssize_t n = ::recv(fd_, buffer_ + have, sizeof buffer_ - have, 0);
            if (n <= 0) return false;
            have += static_cast<std::size_t>(n);
        }
    }

  private:
    int fd_;
    char buffer_[16384];
};

TEST(Health, AllocatesNothingOnAKeptAliveConnection) {
    testing::TempDir t;
    testing::make_dirs(t("tree/profiles"));
    testing::make_dirs(t("tree/work"));
    t.write("tree/VERSION", "2.0.0\n");
    testing::CwdGuard in(t("tree/work"));
    ServerLimits limits;
    limits.io_threads = 1;
    testing::InProcessServer s({}, limits);
    KeptAlive connection(s.port);

    // A browser's fields.
    const std::string request =
        "GET /api/v1/health HTTP/1.1\r\nHost: [::ffff:127.0.0.1]:" + std::to_string(s.port) +
        "\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0\r\nAccept: application/json, text/plain, */*\r\nAccept-Language: "
        "en-GB,en;q=0.9\r\nSec-Fetch-Site: same-origin\r\nReferer: "
        "http://127.0.0.1:3847/status/overview\r\nConnection: keep-alive\r\n\r\n";
    int status = 0;
    std::string_view body;
    // The connection's buffers take their room; the VERSION file was just written, and its
    // answer is trusted once its times have settled.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(connection.exchange(request, status, body));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    bool answered = false;
    do {
        std::this_thread::sleep_for(50ms);
        counted = 0;
        counting = true;
        answered = true;
        for (int i = 0; i < 20 && answered; ++i)
            answered = connection.exchange(request, status, body);
        counting = false;
    } while (answered && counted.load() != 0 && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(answered);
    EXPECT_EQ(counted.load(), 0);
    EXPECT_EQ(status, 200);
    EXPECT_NE(body.find(R"("version":"2.0.0")"), std::string::npos) << body;

    // A change of the same size within the same second shows in the next answer.
    t.write("tree/VERSION", "2.0.1\n");
    ASSERT_TRUE(connection.exchange(request, status, body));
    EXPECT_NE(body.find(R"("version":"2.0.1")"), std::string::npos) << body;
    testing::make_dirs(t("tree/work/loops"));
    t.write("tree/work/VERSION", "3.0.0");
    ASSERT_TRUE(connection.exchange(request, status, body));
    EXPECT_NE(body.find(R"("version":"3.0.0")"), std::string::npos) << body;
}

}  // namespace
}  // namespace quillmesh::server
