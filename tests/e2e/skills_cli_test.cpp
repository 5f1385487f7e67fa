// `quillmesh skills` end to end: the built executable in a private HOME and XDG tree, on the
// built-in data and on a checkout of the data tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli_machine.h"
#include "test_support.h"

using namespace quillmesh::testing;
namespace fs = std::filesystem;

namespace {

struct Machine : CliMachine {
    Machine() { cwd = t.path(); }

    // A checkout of the repository's skills with a catalogue derived from them.
    void use_checkout() {
        const std::string root = t("checkout");
        fs::create_directories(root);
        fs::copy(std::string(QUILLMESH_SOURCE_DIR) + "/skills", root + "/skills",
                 fs::copy_options::recursive);
        std::vector<std::string> ids;
        for (const auto& domain : fs::directory_iterator(root + "/skills"))
            for (const auto& skill : fs::directory_iterator(domain.path()))
                if (fs::is_regular_file(skill.path() / "SKILL.md"))
                    ids.push_back(domain.path().filename().string() + "/" +
                                  skill.path().filename().string());
        std::sort(ids.begin(), ids.end());
        std::string layout = "{\"skills\":[";
        for (size_t i = 0; i < ids.size(); ++i) {
            size_t slash = ids[i].find('/');
            layout += (i ? "," : "") + std::string("{\"id\":\"") + ids[i] + "\",\"name\":\"" +
                      ids[i].substr(slash + 1) + "\",\"domain\":\"" + ids[i].substr(0, slash) +
                      "\"}";
        }
        t.write("checkout/catalogs/skills-layout.json", layout + "]}");
        env["QUILLMESH_ROOT"] = root;
    }
};

bool built_in_catalogue() {
    Machine m;
    return m.run({"skills", "list"}).out.find("skills-layout.json") == std::string::npos;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(SkillsCli, HelpAndUnknownVerb) {
    Machine m;
    auto help = m.run({"skills"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Usage: quillmesh skills <subcommand> [options]"), std::string::npos);
    auto bad = m.run({"skills", "lists"});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.out.find("Unknown subcommand: lists\n  Valid subcommands: list, sync, validate"),
              std::string::npos)
        << bad.out << bad.err;
}

TEST(SkillsCli, ValidateBuiltInData) {
    Machine m;
    auto text = m.run({"skills", "validate"});
    EXPECT_EQ(text.code, 0) << text.out << text.err;
    EXPECT_NE(text.out.find("  Skills validated: 105\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  ✓  All SKILL.md files are valid!"), std::string::npos);

    auto json = m.run({"skills", "validate", "--json"});
    EXPECT_EQ(json.code, 0);
    EXPECT_EQ(json.out.rfind("{\"command\":\"skills\",\"ok\":true,", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("\"data\":{\"count\":\"105\",\"errors\":\"0\",\"warnings\":\"0\"}"),
              std::string::npos);
}

TEST(SkillsCli, SyncBuiltInDataTwice) {
    Machine m;
    const bool with_index = built_in_catalogue();
    std::vector<std::string> args = {"skills", "sync"};
    if (!with_index) args = {"skills", "sync", "--tools", "claude-code,opencode"};
    auto first = m.run(args);
    EXPECT_EQ(first.code, 0) << first.out << first.err;
    EXPECT_EQ(occurrences(first.out, ": synced → "), 210u);
    EXPECT_TRUE(path_exists(m.home + "/.claude/skills/assistant/SKILL.md"));
    EXPECT_TRUE(path_exists(m.home + "/.config/opencode/skills/assistant/SKILL.md"));
    EXPECT_EQ(path_exists(m.home + "/.cursor/skills-index.json"), with_index);

    args.push_back("--json");
    auto second = m.run(args);
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(occurrences(second.out, ": already up to date"), 210u);
    EXPECT_EQ(occurrences(second.out, ": synced → "), 0u);
    EXPECT_NE(second.out.find(with_index ? "\"count\":\"105\"" : "\"count\":\"0\""),
              std::string::npos)
        << second.out;
}

TEST(SkillsCli, ListBuiltInData) {
    if (!built_in_catalogue())
        GTEST_SKIP() << "the built-in data carries no skills layout catalogue yet";
    Machine m;
    auto out = m.run({"skills", "list"});
    EXPECT_EQ(out.code, 0) << out.out;
    EXPECT_NE(out.out.find("Total: 105 skill(s) across 14 domain(s)\n"), std::string::npos);
    EXPECT_EQ(out.out.find("  ✗  "), std::string::npos);
}

TEST(SkillsCli, CheckoutListSyncValidate) {
    Machine m;
    m.use_checkout();

    auto list = m.run({"skills", "list", "--domain", "loops"});
    EXPECT_EQ(list.code, 0) << list.out << list.err;
    EXPECT_NE(list.out.find("── loops ──\n  ✓  loop-runner"), std::string::npos) << list.out;
    EXPECT_EQ(occurrences(list.out, "── "), 1u);
    EXPECT_NE(list.out.find("Total: 105 skill(s) across 14 domain(s)\n"), std::string::npos);

    auto unknown = m.run({"skills", "list", "--domain", "Loops", "--json"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.out.find("\"ok\":false"), std::string::npos);
    EXPECT_NE(unknown.out.find("Unknown domain: Loops  (available: accessibility, "),
              std::string::npos)
        << unknown.out;

    auto first = m.run({"skills", "sync", "--json"});
    EXPECT_EQ(first.code, 0) << first.out;
    EXPECT_NE(first.out.find("\"count\":\"315\""), std::string::npos) << first.out;
    auto second = m.run({"skills", "sync"});
    EXPECT_EQ(second.code, 0);
    EXPECT_EQ(occurrences(second.out, ": already up to date"), 210u);
    EXPECT_NE(second.out.find("skills-index written → " + m.home +
                              "/.cursor/skills-index.json (105 skills)"),
              std::string::npos);

    auto validate = m.run({"skills", "validate", "--quiet"});
    EXPECT_EQ(validate.code, 0);
    EXPECT_EQ(validate.out, "");
}
