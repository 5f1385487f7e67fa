/*
 * Checks how provider data is found and read from a data root, which may be a directory on disk or
 * the built-in tree named "embedded". Ids come from directory names under mcp/templates and from
 * .yaml names under mcp/registry; the other functions take such an id and return registry fields,
 * template variables or a digest. Missing data gives empty results instead of errors. The pins tie
 * the shipped templates to exact bytes.
 */
#include "core/mcp/store.h"

#include <gtest/gtest.h>

#include "mcp_test_util.h"
#include "platform/crypto/sha256.h"
#include "test_support.h"

namespace quillmesh::core::mcp {
namespace {

using Ids = std::vector<std::string>;
using quillmesh::testing::TempDir;

TEST(McpStore, ListsTemplateProvidersAndAllKnownProviders) {
    TempDir t;
    t.write("mcp/templates/slack/config.template.json", "{}");
    // github has a directory without a template file, and the directory alone is enough to list
    // it. README.md below is a plain file at the same level and is not listed.
    t.write("mcp/templates/github/README.md", "x");
    t.write("mcp/templates/README.md", "not a provider");
    t.write("mcp/registry/figma.yaml", "id: figma\n");
    t.write("mcp/registry/github.yaml", "id: github\n");
    t.write("mcp/registry/notes.txt", "");
    t.write("mcp/registry/old.yml", "");
    EXPECT_EQ(list_template_providers(t.path()), (Ids{"github", "slack"}));
    // The union of both places: github is in each and appears once. Registry files count only with
    // the .yaml ending, so old.yml and notes.txt add nothing.
    EXPECT_EQ(list_known_mcp_providers(t.path()), (Ids{"figma", "github", "slack"}));

    TempDir empty;
    EXPECT_TRUE(list_known_mcp_providers(empty.path()).empty());
    EXPECT_TRUE(list_known_mcp_providers("").empty());
}

TEST(McpStore, SortsByByteValueWithPrefixesFirst) {
    Ids ids{"slack", "github-enterprise", "Zed", "github", "git"};
    sort_ids(ids);
    EXPECT_EQ(ids, (Ids{"Zed", "git", "github", "github-enterprise", "slack"}));
}

// The reader works line by line and does not parse YAML. A key must be followed directly by its
// colon, so idx does not match id. One pair of outer quotes is removed, which leaves the inner
// ones; text after # stays in the value; a lone carriage return ends a line. The first match
// decides even when it is empty, so the second id line is never reached.
TEST(McpStore, YamlScalarReadsTheFirstMatchingLineAtAnyIndent) {
    struct Case {
        std::string text, key, want;
    };
    const std::vector<Case> cases = {
        {"  id: \"github\"\n", "id", "github"},
        {"id:x\n", "id", "x"},
        {"idx: 1\nid: y", "id", "y"},
        {"display_name: '\"Quoted\"'\r\n", "display_name", "\"Quoted\""},
        {"id: foo # note\r", "id", "foo # note"},
        {"a: 1\rid: cr\r", "id", "cr"},
        {"id:\nid: second", "id", ""},
        {"name: x", "id", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_scalar(c.text, c.key), c.want) << c.text;
}

// The first env line wins at any indent, so the list nested under auth is used and LATER is not.
// The trailing comma adds no empty item.
TEST(McpStore, RegistryEntryFallsBackToTheProviderId) {
    TempDir t;
    t.write("mcp/registry/github.yaml",
            "display_name: GitHub\nauth:\n  kind: token\n  env: ['GITHUB_TOKEN', 'X', \"Y\",]\n"
            "env: [LATER]\n");
    t.write("mcp/registry/renamed.yaml", "id: other\n");
    // Only lists written in brackets on the key's line are read; the block form leaves env empty.
    t.write("mcp/registry/block.yaml", "env:\n  - A\n  - B\n");
    t.write("mcp/templates/local/config.template.json", "{}");
    t.write("mcp/registry/dir.yaml/inner", "");

    auto gh = load_registry_meta(t.path(), "github");
    ASSERT_TRUE(gh);
    EXPECT_EQ(gh->id, "github");
    EXPECT_EQ(gh->display_name, "GitHub");
    EXPECT_EQ(gh->env, (Ids{"GITHUB_TOKEN", "X", "Y"}));

    auto renamed = load_registry_meta(t.path(), "renamed");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->id, "other");
    // The missing display name falls back to the id that was asked for, not to the id given in the
    // file.
    EXPECT_EQ(renamed->display_name, "renamed");

    auto block = load_registry_meta(t.path(), "block");
    ASSERT_TRUE(block);
    EXPECT_TRUE(block->env.empty());

    // A provider with a template but no registry file still gets an entry, filled from its id and
    // with an empty package.
    auto local = load_registry_meta(t.path(), "local");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->id, "local");
    EXPECT_EQ(local->display_name, "local");
    EXPECT_EQ(local->package, "");

    EXPECT_FALSE(load_registry_meta(t.path(), "absent"));
    // A registry name that is a directory is listed but gives no entry.
    EXPECT_FALSE(load_registry_meta(t.path(), "dir"));
}

TEST(McpStore, TemplateVariablesAndDigest) {
    TempDir t;
    // The closing brace is missing, so neither the search for variables nor the digest depends on
    // valid JSON. Names are listed once in order of appearance, and an empty or unclosed reference
    // gives none.
    std::string text = R"({"a":"${A}","b":"x${B}y","c":"${A}","d":"${}","e":"${UNCLOSED")";
    t.write("mcp/templates/p/config.template.json", text);
    EXPECT_EQ(template_env_vars(t.path(), "p"), (Ids{"A", "B"}));
    EXPECT_EQ(mcp_template_sha(t.path(), "p"), platform::crypto::sha256_hex(text));
    EXPECT_TRUE(template_env_vars(t.path(), "missing").empty());
    EXPECT_EQ(mcp_template_sha(t.path(), "missing"), "");
    auto facts = mcp_template_facts(t.path(), "p");
    EXPECT_EQ(facts.env_vars, (Ids{"A", "B"}));
    EXPECT_EQ(facts.sha, platform::crypto::sha256_hex(text));
    auto none = mcp_template_facts(t.path(), "missing");
    EXPECT_TRUE(none.env_vars.empty());
    EXPECT_EQ(none.sha, "");

    t.write("mcp/templates/q/config.template.json", "{\n}\n");
    std::string lf = mcp_template_sha(t.path(), "q");
    t.write("mcp/templates/q/config.template.json", "{\r\n}\r\n");
    // The digest covers the raw bytes, so a change of line endings alone alters it.
    EXPECT_NE(mcp_template_sha(t.path(), "q"), lf);
}

TEST(McpStore, ShippedTemplatesMatchTheirBuiltInPins) {
    Ids expected{"chrome-devtools", "clickup", "figma", "github", "linear", "notion", "slack"};
    EXPECT_EQ(list_template_providers("embedded"), expected);
    // Equal counts, together with the loop below, rule out a pin left behind for a provider that
    // is no longer shipped.
    ASSERT_EQ(mcp_pinned_shas().size(), expected.size());
    for (const auto& id : expected) {
        std::string pin = mcp_pinned_sha(id);
        ASSERT_EQ(pin.size(), 64u) << id;
        EXPECT_EQ(pin.find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(mcp_template_sha("embedded", id), pin) << id;
        // The same tree on disk matches too.
        EXPECT_EQ(mcp_template_sha(QUILLMESH_SOURCE_DIR, id), pin) << id;
    }
    EXPECT_EQ(mcp_pinned_sha("alpha"), "");
    EXPECT_EQ(template_env_vars("embedded", "github"), (Ids{"GITHUB_PERSONAL_ACCESS_TOKEN"}));
}

// Reads the checked-in fixture tree instead of one written by the test, so adding a provider to
// that tree means updating this list.
TEST(McpStore, FixtureRootIsReadLikeAnyTree) {
    std::string root = quillmesh::testing::mcp_fixture_root();
    EXPECT_EQ(list_known_mcp_providers(root), (Ids{"alpha", "beta-server-long-name", "gamma"}));
    auto gamma = load_registry_meta(root, "gamma");
    ASSERT_TRUE(gamma);
    EXPECT_EQ(gamma->id, "gamma");
    EXPECT_EQ(gamma->display_name, "Gamma");
}

}  // namespace
}  // namespace quillmesh::core::mcp
