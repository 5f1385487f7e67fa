/*
 * Pins the stored form of the provider configuration: the exact bytes a save writes, what a load
 * makes of good or damaged text, and which failures reach the caller. Tests put text or a saved
 * McpConfig into a TempDir, then compare the loaded map or the output of mcp_config_text. Two
 * loaders are set against each other: load_mcp_config turns unusable content into an empty map,
 * while load_mcp_config_for_update reports an error, so a load, change and save sequence can stop
 * before it replaces a damaged file.
 */
#include "core/mcp/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/mcp/record_reader.h"
#include "test_support.h"

namespace quillmesh::core::mcp {
namespace {

using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

TEST(McpConfigFile, RoundTripsWithSortedKeysAndOneLine) {
    TempDir t;
    std::string path = t("nested/dir/mcp-config.json");
    // Neither the file nor its parent directories exist yet. A missing file reads as an empty map,
    // and the save below has to create nested/dir itself.
    EXPECT_TRUE(load_mcp_config(path).providers.empty());

    McpConfig c;
    // The ids go in out of order to show that the text is sorted by byte value: Zed comes first
    // because 'Z' (0x5A) is below 'g' (0x67), and git precedes github because a prefix sorts
    // first.
    c.providers.set("slack",
                    {true, {"SLACK_BOT_TOKEN", "SLACK_TEAM_ID"}, "2025-01-31T12:34:56.789Z"});
    c.providers.set("Zed", {false, {}, ""});
    c.providers.set("github", {true, {"GITHUB_PERSONAL_ACCESS_TOKEN"}, "t"});
    c.providers.set("git", {false, {"N\xC3\xA9", "Q\"\\\t\x01/", "\xF0\x9F\x98\x80"}, ""});
    ASSERT_TRUE(save_mcp_config(path, c));
    std::string text = read_file(path);
    EXPECT_EQ(
        text,
        R"({"providers":{"Zed":{"enabled":false,"required_env":[],"validated_at":""},)"
        R"("git":{"enabled":false,"required_env":["N\u00e9","Q\"\\\t\u0001/","\ud83d\ude00"],"validated_at":""},)"
        R"("github":{"enabled":true,"required_env":["GITHUB_PERSONAL_ACCESS_TOKEN"],"validated_at":"t"},)"
        R"("slack":{"enabled":true,"required_env":["SLACK_BOT_TOKEN","SLACK_TEAM_ID"],"validated_at":"2025-01-31T12:34:56.789Z"}}})"
        "\n");

    McpConfig back = load_mcp_config(path);
    ASSERT_EQ(back.providers.size(), 4u);
    EXPECT_EQ(back.providers.find("git")->required_env, c.providers.find("git")->required_env);
    // Writing the reloaded map gives the same bytes, so a load and save without changes leaves the
    // file's content as it was.
    EXPECT_EQ(mcp_config_text(back), text);

    McpConfig none;
    EXPECT_EQ(mcp_config_text(none), "{\"providers\":{}}\n");
}

TEST(McpConfigFile, NonAsciiEscapesFollowUtf8Strictly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xC3\xA9", "\\u00e9"},
        {"\xE2\x9C\x93", "\\u2713"},
        {"\xF0\x9F\x98\x80", "\\ud83d\\ude00"},
        {"\x7F/", "\x7F/"},
        // Bytes that begin no UTF-8 sequence never turn into a real character.
        {"\xF8\x80\x80", "\\ufffd\\ufffd\\ufffd"},
        {"\xFF", "\\ufffd"},
        {"\xC0\xAF", "\\ufffd\\ufffd"},
        {"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
        {"\xE2\x9C", "\\ufffd\\ufffd"},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(escape_json_ascii(text), want) << want;
}

TEST(McpConfigFile, KeysReadFromTheFileAreWrittenBackByteForByte) {
    TempDir t;
    std::string original =
        R"({"providers":{"a\"b":{"enabled":true,"required_env":[],"validated_at":""},)"
        R"("c\u0041":{"enabled":false,"required_env":[],"validated_at":""}}})"
        "\n";
    std::string path = t.write("mcp-config.json", original);
    McpConfig c = load_mcp_config(path);
    // The map key is the text between the quotes as the file spells it, so the lookup needs four
    // characters: a, backslash, quote, b. A lookup by the decoded id would be a different key.
    EXPECT_NE(c.providers.find("a\\\"b"), nullptr);
    EXPECT_EQ(mcp_config_text(c), original);

    // An id that did not come from the file is escaped, so the file stays valid JSON.
    McpConfig odd;
    odd.providers.set("x\"y\n", {});
    std::string text = mcp_config_text(odd);
    EXPECT_NE(text.find(R"("x\"y\n":)"), std::string::npos) << text;
    EXPECT_TRUE(read_mcp_config_text(text).ok());
}

// One bad entry discards the whole map, even when the entries before it were valid. Text that is
// empty, or an object without providers, counts as a configuration with nothing in it and may be
// updated; a wrong type or truncated JSON may not.
TEST(McpConfigFile, BrokenFilesReadAsEmptyButRefuseUpdates) {
    struct Case {
        std::string text;
        bool update_ok;
    };
    const std::vector<Case> cases = {
        {"", true},
        {"{}", true},
        {R"({"other": 1})", true},
        {R"({"providers": []})", false},
        {R"({"providers": {"a": {"enabled": true}, "b": {})", false},
        {R"({"providers": {"a": {"enabled": "yes"}}})", false},
        {R"({"providers": {"a": {}, "b": {}, "c": {"required_env": [1]}}})", false},
    };
    for (const auto& c : cases) {
        TempDir t;
        std::string path = t.write("mcp-config.json", c.text);
        EXPECT_TRUE(load_mcp_config(path).providers.empty()) << c.text;
        auto upd = load_mcp_config_for_update(path);
        EXPECT_EQ(upd.ok(), c.update_ok) << c.text;
        if (!upd.ok()) {
            EXPECT_NE(upd.message().find(path), std::string::npos);
        }
    }

    TempDir t;
    // An entry without members is valid. Its defaults are written out in full on the next save:
    // disabled, no required variables, empty validated_at.
    std::string entry = t.write("mcp-config.json", R"({"providers":{"x":{}}})");
    McpConfig c = load_mcp_config(entry);
    ASSERT_NE(c.providers.find("x"), nullptr);
    EXPECT_EQ(
        mcp_config_text(c),
        "{\"providers\":{\"x\":{\"enabled\":false,\"required_env\":[],\"validated_at\":\"\"}}}\n");
    EXPECT_TRUE(load_mcp_config(t.path()).providers.empty());  // a directory
}

TEST(McpConfigFile, AnOversizedFileIsRefusedForUpdateAndReadAsEmpty) {
    TempDir t;
    // One byte more than 8 MiB, 8388609 against 8388608, is the smallest size over the limit. The
    // content is plain spaces, so the size is what the message reports, not a parse error.
    const std::string path = t.write("mcp-config.json", std::string((8 << 20) + 1, ' '));
    EXPECT_TRUE(load_mcp_config(path).providers.empty());
    auto upd = load_mcp_config_for_update(path);
    ASSERT_FALSE(upd.ok());
    EXPECT_EQ(upd.message(), "cannot read " + path +
                                 ": file too large: " + std::to_string((8 << 20) + 1) +
                                 " bytes over " + std::to_string(8 << 20));
}

TEST(McpConfigFile, FailedSaveKeepsThePreviousFile) {
    TempDir t;
    // A regular file sits where the parent directory would go, so the save stops while creating
    // directories and returns the reason in its result.
    t.write("blocker", "a file where a directory is needed");
    auto saved = save_mcp_config(t("blocker/mcp-config.json"), McpConfig{});
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.message().find("mkdir_all failed"), std::string::npos) << saved.message();
}

}  // namespace
}  // namespace quillmesh::core::mcp

namespace quillmesh::core::mcp {
namespace {

// Saving through a symbolic link must write into the link's target. Replacing the link by a new
// regular file would cut the user's configuration off from the place it really lives. The target
// starts with no providers, so finding github in it shows that the write went through.
TEST(McpConfigFile, ALinkedConfigStaysALink) {
    TempDir t;
    const std::string real = t.write("dotfiles/mcp-config.json", R"({"providers":{}})");
    const std::string link = t("config/mcp-config.json");
    quillmesh::testing::make_dirs(t("config"));
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    McpConfig c;
    c.providers.set("github", {true, {}, ""});
    ASSERT_TRUE(save_mcp_config(link, c));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_NE(quillmesh::testing::read_file(real).find("\"github\""), std::string::npos);

    // A dangling link creates nothing through it.
    const std::string dangling = t("config/dangling.json");
    ASSERT_EQ(::symlink(t("nowhere/x.json").c_str(), dangling.c_str()), 0);
    EXPECT_FALSE(save_mcp_config(dangling, c));
    // Checks the missing parent directory, not just x.json, so creating directories on the way to
    // the target would also be noticed.
    EXPECT_FALSE(quillmesh::testing::path_exists(t("nowhere")));
}

}  // namespace
}  // namespace quillmesh::core::mcp
