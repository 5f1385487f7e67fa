// The health answer, polled by every client, allocates nothing once a connection's buffers
// have their room; it still sees a changed VERSION file at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "process_guards.h"
#include "server/route_table.h"
#include "server/serve.h"
#include "test_support.h"

namespace {

// Allocations made by this thread while counting is on.
thread_local bool counting = false;
std::atomic<int> counted{0};

void* allocate(std::size_t size) {
    if (counting) counted.fetch_add(1);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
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

namespace quillmesh::server {
namespace {

TEST(Health, AllocatesNothingOnceTheConnectionsBuffersExist) {
    testing::TempDir t;
    testing::make_dirs(t("tree/profiles"));
    testing::make_dirs(t("tree/work"));
    t.write("tree/VERSION", "2.0.0\n");
    testing::CwdGuard in(t("tree/work"));
    ServeOptions o;
    o.open_browser = false;
    auto app = make_app("127.0.0.1", 3847, o);
    const RouteTable table = generate_routes();

    // One context, as a connection keeps it; a browser's fields, views as the server keeps.
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"Host", "[::ffff:127.0.0.1]:3847"},
        {"User-Agent",
         "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0"},
        {"Accept", "application/json, text/plain, */*"},
        {"Accept-Language", "en-GB,en;q=0.9"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Referer", "http://127.0.0.1:3847/status/overview"}};
    Ctx ctx;
    auto request = [&] {
        ctx.reset();
        ctx.method_word.assign("GET");
        ctx.method = Method::GET;
        ctx.target.assign("/api/v1/health");
        for (const auto& [name, value] : fields) ctx.headers.emplace_back(name, value);
        dispatch_request(*app, ctx, table);
        ASSERT_FALSE(ctx.route_work);
    };
    // The VERSION file was just written: its answer is trusted once its times have settled.
    request();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        counting = true;
        counted = 0;
        request();
        counting = false;
    } while (counted.load() != 0 && std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(counted.load(), 0);
    EXPECT_EQ(ctx.status, 200);
    EXPECT_NE(ctx.response_body.find(R"("version":"2.0.0")"), std::string::npos)
        << ctx.response_body;

    // A change of the same size within the same second shows in the next answer.
    t.write("tree/VERSION", "2.0.1\n");
    request();
    EXPECT_NE(ctx.response_body.find(R"("version":"2.0.1")"), std::string::npos)
        << ctx.response_body;
    testing::make_dirs(t("tree/work/loops"));
    t.write("tree/work/VERSION", "3.0.0");
    request();
    EXPECT_NE(ctx.response_body.find(R"("version":"3.0.0")"), std::string::npos)
        << ctx.response_body;
}

}  // namespace
}  // namespace quillmesh::server
