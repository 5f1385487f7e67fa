/*
 * Checks the provider list that is built from four sources and turned into JSON: registry entries,
 * template files, the saved configuration and the environment. build_mcp_providers_response
 * gathers the records and mcp_providers_json writes them with a fixed member order, so whole
 * strings are compared. Failures are part of the response, not a separate path: ok and message
 * change while the other members remain.
 */
#include "core/mcp/providers_response.h"

#include <gtest/gtest.h>

#include "core/mcp/config.h"
#include "core/mcp/store.h"
#include "mcp_test_util.h"
#include "test_support.h"

namespace quillmesh::core::mcp {
namespace {

using quillmesh::testing::McpEnv;
using quillmesh::testing::TempDir;

TEST(McpProvidersBody, FailuresStillCarryTheConfigPath) {
    // The backslashes of a Windows path must be doubled in the output, otherwise \c would be an
    // invalid JSON escape. The path is reported even though the data root is empty and nothing was
    // looked up.
    McpProvidersResponse none = build_mcp_providers_response("", "C:\\cfg\\mcp-config.json");
    EXPECT_EQ(mcp_providers_json(none),
              R"({"ok":false,"message":"Cannot locate quillmesh directory",)"
              R"("config_path":"C:\\cfg\\mcp-config.json","providers":[]})");

    TempDir bare;
    McpProvidersResponse missing = build_mcp_providers_response(bare.path(), "/c");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.message,
              "MCP templates directory not found: " + bare.path() + "/mcp/templates");

    // Existing but empty directories mean that no providers are offered, which is a success. A
    // missing templates directory, as above, means that the root is wrong.
    quillmesh::testing::make_dirs(bare("mcp/templates"));
    quillmesh::testing::make_dirs(bare("mcp/registry"));
    EXPECT_EQ(mcp_providers_json(build_mcp_providers_response(bare.path(), "/c")),
              R"({"ok":true,"message":"","config_path":"/c","providers":[]})");
}

// Three providers show which source wins. The registry's env list is used when it has one, so reg
// reports REG and not IGNORED; tmpl has none and takes its variables from the template. The id
// comes from the file or directory name, so "id: other" does not rename tmpl. Providers appear in
// sorted order.
TEST(McpProvidersBody, ProvidersCombineRegistryTemplateConfigAndEnvironment) {
    TempDir root;
    TempDir t;
    McpEnv env;
    env.set("A", "1");
    // A variable that is set but empty counts as missing, which is why B shows up in missing_env.
    env.set("B", "");
    env.unset("REG");
    // A is used twice in the template but must be listed once.
    root.write("mcp/templates/tmpl/config.template.json", R"({"x":"${A}${B}${A}"})");
    root.write("mcp/registry/tmpl.yaml", "id: other\ndisplay_name: \"Caf\xC3\xA9\tX\x01\"\n");
    root.write("mcp/templates/reg/config.template.json", R"({"x":"${IGNORED}"})");
    root.write("mcp/registry/reg.yaml", "package: pkg\nenv: [REG]\n");
    // github has a pin but no template here, so it is reported as pinned, with an empty digest and
    // no match.
    root.write("mcp/registry/github.yaml", "display_name: GitHub\n");
    std::string cfg = t("mcp-config.json");
    McpConfig c;
    // Being configured and being enabled are separate: an entry in the file is enough for the
    // first.
    c.providers.set("reg", {false, {}, ""});
    c.providers.set("tmpl", {true, {}, ""});
    ASSERT_TRUE(save_mcp_config(cfg, c));

    McpProvidersResponse r = build_mcp_providers_response(root.path(), cfg);
    ASSERT_TRUE(r.ok);
    std::string tmpl_sha = mcp_template_sha(root.path(), "tmpl").substr(0, 8);
    std::string reg_sha = mcp_template_sha(root.path(), "reg").substr(0, 8);
    EXPECT_EQ(
        mcp_providers_json(r),
        R"({"ok":true,"message":"","config_path":")" + cfg +
            R"(","providers":[)"
            R"({"id":"github","display_name":"GitHub","package":"","required_env":[],"missing_env":[],)"
            R"("configured":false,"enabled":false,"template_available":false,"template_sha":"",)"
            R"("template_is_pinned":true,"template_matches_pin":false},)"
            R"({"id":"reg","display_name":"reg","package":"pkg","required_env":["REG"],"missing_env":["REG"],)"
            R"("configured":true,"enabled":false,"template_available":true,"template_sha":")" +
            reg_sha +
            R"(",)"
            R"("template_is_pinned":false,"template_matches_pin":false},)"
            R"({"id":"tmpl","display_name":"Caf)"
            "\xC3\xA9"
            R"(\tX\u0001","package":"","required_env":["A","B"],"missing_env":["B"],)"
            R"("configured":true,"enabled":true,"template_available":true,"template_sha":")" +
            tmpl_sha +
            R"(",)"
            R"("template_is_pinned":false,"template_matches_pin":false}]})");
}

TEST(McpProvidersBody, BuiltInTemplatesMatchTheirPins) {
    // The configuration path does not exist. That reads as nothing configured and does not make
    // the response fail.
    McpProvidersResponse r = build_mcp_providers_response("embedded", "/nowhere/mcp-config.json");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.providers.size(), 7u);
    for (const auto& p : r.providers) {
        EXPECT_TRUE(p.template_available) << p.id;
        EXPECT_TRUE(p.template_is_pinned) << p.id;
        EXPECT_TRUE(p.template_matches_pin) << p.id;
        // The response carries the first 8 of the pin's 64 digits.
        EXPECT_EQ(p.template_sha, mcp_pinned_sha(p.id).substr(0, 8));
    }

    // One changed byte in a copy on disk breaks the match.
    TempDir root;
    root.write("mcp/templates/github/config.template.json", "{ }");
    McpProvidersResponse drift = build_mcp_providers_response(root.path(), "/c");
    ASSERT_EQ(drift.providers.size(), 1u);
    // The pin belongs to the id, not to the content, so a drifted template is still pinned and
    // only the match turns false.
    EXPECT_TRUE(drift.providers[0].template_is_pinned);
    EXPECT_FALSE(drift.providers[0].template_matches_pin);
}

}  // namespace
}  // namespace quillmesh::core::mcp
