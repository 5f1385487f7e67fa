/*
 * Checks the exact JSON text that tools_json makes from a list of ToolInfo values, comparing
 * strings without parsing them. One test fixes the layout, with its member order, missing spaces
 * and empty members; the other sends difficult bytes through three members and looks for their
 * escaped form. Each case builds its own values, so nothing is shared between them.
 */
#include "core/swarm/catalogue/tools.h"

#include <gtest/gtest.h>

using namespace quillmesh::core::swarm;

namespace {

TEST(ToolsBody, CompactLayoutWithEveryMemberAlwaysWritten) {
    EXPECT_EQ(tools_json({true, {}}), "{\"ok\":true,\"tools\":[]}");
    ToolInfo blank;
    // Set by hand so that the expected text doesn't depend on the member's default.
    blank.enabled = "";
    ToolInfo two = blank;
    two.config_paths = {"a", "b"};
    EXPECT_EQ(tools_json({true, {blank, two}}),
              "{\"ok\":true,\"tools\":["
              "{\"id\":\"\",\"tool_name\":\"\",\"detected\":false,\"configured\":false,"
              "\"enabled\":\"\",\"verified\":false,\"resolved_path\":\"\",\"config_paths\":[],"
              "\"version\":\"\",\"reason\":\"\",\"install_hint\":\"\"},"
              "{\"id\":\"\",\"tool_name\":\"\",\"detected\":false,\"configured\":false,"
              "\"enabled\":\"\",\"verified\":false,\"resolved_path\":\"\","
              "\"config_paths\":[\"a\",\"b\"],"
              "\"version\":\"\",\"reason\":\"\",\"install_hint\":\"\"}]}");
}

// The escaping of every body of the catalogue routes, byte by byte: they share one writer.
TEST(ToolsBody, EscapesControlBytesAndCopiesEverythingElse) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"\"", "\\\""},
        {"\\", "\\\\"},
        {"C:\\Users\\a\\.claude", "C:\\\\Users\\\\a\\\\.claude"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string("\x00", 1), "\\u0000"},
        {"\x01", "\\u0001"},
        {"\x1b", "\\u001b"},
        {"\x1f", "\\u001f"},
        {"\x0b", "\\u000b"},
        {"/", "/"},
        {"\x7f", "\x7f"},
        {"/home/Andr\xC3\xA9/.claude", "/home/Andr\xC3\xA9/.claude"},
        {"\x80\xff", "\x80\xff"},  // not UTF-8, and copied anyway
        {"true", "true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        ToolInfo t;
        t.reason = c.in;
        t.enabled = c.in;
        t.config_paths = {c.in};
        const std::string body = tools_json({true, {t}});
        // The quotes are part of the search, so the whole value must match, and "true" must stay a
        // string instead of turning into a JSON boolean.
        EXPECT_NE(body.find("\"enabled\":\"" + c.out + "\""), std::string::npos) << body;
        EXPECT_NE(body.find("\"config_paths\":[\"" + c.out + "\"]"), std::string::npos) << body;
        EXPECT_NE(body.find("\"reason\":\"" + c.out + "\""), std::string::npos) << body;
    }
}

}  // namespace
