/*
 * Checks the flag handling that install shares with update and uninstall. Tool names are accepted
 * through --tools alone, a stray word is an error with a hint, and a value flag at the end of the
 * list fails.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;
using Args = std::vector<std::string>;

TEST(InstallOptions, DefaultsAutoDetectAndLeaveOverridesEmpty) {
    auto r = parse_install_options({});
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->tools.empty());
    EXPECT_FALSE(r->dry_run || r->force || r->offline);
    EXPECT_TRUE(r->home.empty() && r->data_root.empty() && r->receipt_dir.empty());
}

TEST(InstallOptions, FlagsUnknownFlagsAndLaterToolsWin) {
    // The later --tools replaces the earlier list instead of adding to it, so cursor is gone. "pi,
    // muse-code" is split at the comma and trimmed. The unknown flag causes no error.
    auto r = parse_install_options({"--tools", "cursor", "--dry-run", "--force", "--offline",
                                    "--tools=pi, muse-code", "--json", "--quiet", "--unknown"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->tools, (Args{"pi", "muse-code"}));
    EXPECT_TRUE(r->dry_run && r->force && r->offline);
}

// A word is a tool meant for --tools; taking it as nothing would act on every tool.
TEST(InstallOptions, AWordIsRefusedWithAHint) {
    // The hint quotes the first stray word: with "cursor pi" it still names cursor.
    const std::string hint = "unexpected argument 'cursor' (did you mean --tools cursor?)";
    EXPECT_EQ(parse_install_options({"--dry-run", "cursor"}).message(), hint);
    EXPECT_EQ(parse_update_options({"--check", "cursor", "pi"}).message(), hint);
    EXPECT_EQ(parse_uninstall_options({"cursor"}).message(), hint);
    // A value flag's value is no stray word.
    EXPECT_TRUE(parse_update_options({"--pin", "v1", "--tools", "cursor"}).ok());
}

TEST(InstallOptions, TrailingValueFlagsFail) {
    EXPECT_EQ(parse_install_options({"--tools"}).message(), "--tools requires an argument");
    EXPECT_EQ(parse_update_options({"--check", "--pin"}).message(), "--pin requires an argument");
    EXPECT_EQ(parse_uninstall_options({"--tools"}).message(), "--tools requires an argument");
}
