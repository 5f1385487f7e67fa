// The error answers of the file and memory routes: the status from the words of a message.
#include <gtest/gtest.h>

#include "server/routes/files/files.h"
#include "server/routes/memory/memory.h"

using namespace quillmesh::server;

namespace {

// Feeds the same messages to the file and the memory error writers and compares the answers. The
// words decide in a fixed order: "not found" wins over "outside", and "outside" over "already
// archived", which gives 409 on the memory side only. Case counts, so "Not Found" falls to 400.
TEST(CatalogErrors, StatusFromTheWordsOfTheMessage) {
    struct Case {
        std::string message;
        int file_status, memory_status;
    } cases[] = {
        {"workspace not found", 404, 404},
        {"memory file not found", 404, 404},
        {"Not Found", 400, 400},
        {"path outside workspace", 403, 403},
        {"outside and not found", 404, 404},
        {"already archived", 400, 409},
        {"already archived outside", 403, 403},
        {"query is required", 400, 400},
        {"write failed: No such file or directory", 400, 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Ctx file, memory;
        file_catalog_error(file, quillmesh::Error{c.message, 0});
        memory_catalog_error(memory, quillmesh::Error{c.message, 0});
        EXPECT_EQ(file.status, c.file_status);
        EXPECT_EQ(memory.status, c.memory_status);
        EXPECT_EQ(memory.content_type, "application/json");
        // The expected body joins the message in unescaped, so a new case must not hold a quote or
        // a backslash.
        EXPECT_EQ(memory.response_body, "{\"ok\":false,\"error\":\"" + c.message + "\"}");
        EXPECT_EQ(file.response_body, memory.response_body);
    }
}

}  // namespace
