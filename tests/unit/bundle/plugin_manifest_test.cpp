/*
 * Pins the exact text of the plugin manifest and how it is staged. Two tests compare the string
 * returned by compose_plugin_manifest, whole or in fragments. The third puts a VERSION file under
 * a temporary root, lets write_plugin_manifest write through an on-disk OutputTree, then checks
 * both the staged entry and the file.
 */
#include "core/bundle/plugin_manifest.h"

#include <gtest/gtest.h>

#include "build_fixture.h"

namespace quillmesh::core::bundle {
namespace {

// The constants end in a comma and newline, so the variable fields can be concatenated between
// them; field order is part of the expected result.
const char kHead[] =
    "{\n"
    "  \"$schema\": \"https://agent-plugins.org/schemas/1.0.0/plugin.schema.json\",\n";
const char kPublisher[] =
    "  \"author\": {\n"
    "    \"name\": \"quillmesh\",\n"
    "    \"email\": \"maintainers@quillmesh.dev\",\n"
    "    \"url\": \"https://github.com/quillmesh/quillmesh\"\n"
    "  },\n"
    "  \"homepage\": \"https://github.com/quillmesh/quillmesh\",\n"
    "  \"repository\": \"https://github.com/quillmesh/quillmesh\",\n"
    "  \"license\": \"MIT\",\n";

TEST(PluginManifest, IsLaidOutToTheByte) {
    auto p = testing::product_with("quillmesh-forge");
    p.description = "Pull-request skills.";
    EXPECT_EQ(compose_plugin_manifest(p, {"quillmesh", "forge"}, "1.43.0"),
              std::string(kHead) +
                  "  \"name\": \"quillmesh-forge\",\n"
                  "  \"version\": \"1.43.0\",\n"
                  "  \"description\": \"Pull-request skills.\",\n" +
                  kPublisher +
                  "  \"keywords\": [\n"
                  "    \"quillmesh\",\n"
                  "    \"forge\"\n"
                  "  ]\n"
                  "}\n");
}

TEST(PluginManifest, EmptyKeywordsAndEscapedValues) {
    auto p = testing::product_with("p");
    // Malformed UTF-8 (ff fe) must not make the manifest invalid JSON.
    p.description = "say \"hi\" \\ now\nthen\f caf\xC3\xA9 \xFF\xFE";
    std::string text = compose_plugin_manifest(p, {}, "");
    EXPECT_NE(text.find("  \"description\": \"say \\\"hi\\\" \\\\ now\\nthen\\f caf\\u00e9 "
                        "\\ufffd\\ufffd\",\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  \"version\": \"\",\n"), std::string::npos);
    // An empty list still prints its indentation, leaving a line of four spaces between the
    // brackets.
    EXPECT_NE(text.find("  \"keywords\": [\n    \n  ]\n}\n"), std::string::npos);
}

TEST(PluginManifest, IsStagedAsGeneratedWithTheResolvedVersion) {
    testing::TempDir t;
    testing::EnvGuard env;
    env.set("QUILLMESH_ROOT", t.path());
    // The trailing newline must not reach the manifest: the search below expects the closing quote
    // right after 3.1.4.
    t.write("VERSION", "3.1.4\n");
    CompilationResult r;
    StagedOps staged;
    auto tree = OutputTree::on_disk(t("out"));
    write_plugin_manifest(tree, t("out/p/.claude-plugin/plugin.json"), testing::product_with("p"),
                          {"k"}, r, staged);
    ASSERT_EQ(staged.size(), 1u);
    // The staged path is relative to the tree root, although the write was given the full path.
    EXPECT_EQ(staged[0].path, "p/.claude-plugin/plugin.json");
    EXPECT_EQ(staged[0].source_file, "generated");
    EXPECT_EQ(staged[0].source_digest, "n/a");
    EXPECT_NE(testing::read_file(t("out/p/.claude-plugin/plugin.json")).find("\"3.1.4\""),
              std::string::npos);
    // Writing a manifest adds a staged entry but no emitted item.
    EXPECT_TRUE(r.emitted.empty());
}

}  // namespace
}  // namespace quillmesh::core::bundle
