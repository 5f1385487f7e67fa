/*
 * Pins the result for a command without an implementation: it fails, and names the command both in
 * the message and in the data, whose order is checked too.
 */
#include "core/base/identity.h"

#include <gtest/gtest.h>

using quillmesh::core::base::not_implemented_result;

namespace {

TEST(NotImplemented, NamesTheCommandAndFails) {
    auto r = not_implemented_result("swarm");
    EXPECT_EQ(r.command, "swarm");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "command not implemented in C++: swarm (docs/cpp/advanced-command-disposition.md)");
    std::string keys;
    for (const auto& [k, v] : r.data) keys += k + "=" + v + ";";
    EXPECT_EQ(keys, "status=not_implemented;command=swarm;");
}

}  // namespace
