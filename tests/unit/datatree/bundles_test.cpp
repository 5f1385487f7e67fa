// The committed plugin bundles must be what the project's own build makes of the checkout,
// and the names-level counts the commands print must hold for the built-in tree.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include "core/base/constants.h"
#include "core/base/store.h"
#include "core/catalog/inventory.h"
#include "core/install/mappings.h"
#include "core/skills/skills.h"
#include "core/swarm/catalogue/builtin_recipes.h"
#include "tree_support.h"

namespace quillmesh::datatree_test {
namespace {

namespace base = core::base;

// The executable run against this checkout as its data root, away from any workspace.
testing::RunOutput run_on_checkout(const std::vector<std::string>& args) {
    testing::TempDir home;
    auto env = testing::hermetic_env(home.path());
    env["QUILLMESH_ROOT"] = root();
    env["QUILLMESH_WORKSPACE"] = home("workspace");
    return testing::run_quillmesh(args, env, home.path());
}

std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
    std::vector<std::string> out;
    for (const auto& line : lines_of(text))
        if (line.find(needle) != std::string::npos) out.push_back(trim(line));
    return out;
}

// The output without the per-product lines of what was emitted or is not supported.
std::string findings(const testing::RunOutput& out) {
    std::string kept;
    for (const auto& line : lines_of(out.out)) {
        const auto t = trim(line);
        if (t.rfind("\xE2\x9C\x93 emitted:", 0) == 0 ||
            t.rfind("\xE2\x9C\x97 unsupported:", 0) == 0)
            continue;
        kept += line + "\n";
    }
    return kept + out.err;
}

}  // namespace

TEST(CommittedBundles, BuildCheckFindsNoDrift) {
    const auto before = files_under("plugins");
    auto out = run_on_checkout({"build", "--check"});
    EXPECT_EQ(out.code, 0) << findings(out);
    EXPECT_NE(out.out.find("build --check: Tier-1 compile + plugin drift OK"), std::string::npos)
        << findings(out);
    EXPECT_EQ(lines_with(out.out, "missing in plugins"), std::vector<std::string>{});
    EXPECT_EQ(lines_with(out.out, "digest mismatch"), std::vector<std::string>{});
    EXPECT_EQ(lines_with(out.out, "not found"), std::vector<std::string>{});
    // The only warning is the fixed one every Codex bundle carries.
    for (const auto& w : lines_with(out.out, "\xE2\x9A\xA0")) {
        EXPECT_EQ(w.rfind("\xE2\x9A\xA0 Codex plugin API is experimental", 0), 0u) << w;
    }
    for (const auto& x : lines_with(out.out, "\xE2\x9C\x97")) {
        EXPECT_EQ(x.rfind("\xE2\x9C\x97 unsupported:", 0), 0u) << x;
    }
    EXPECT_EQ(files_under("plugins"), before) << "a check must not write";
}

TEST(CommittedBundles, PluginSurfacesAreInSync) {
    auto out = run_on_checkout({"plugin", "check"});
    EXPECT_EQ(out.code, 0) << out.out << out.err;
    EXPECT_NE(out.out.find("All plugin surfaces are in sync!"), std::string::npos) << out.out;
    EXPECT_EQ(lines_with(out.out, "DRIFT"), std::vector<std::string>{});
    EXPECT_EQ(lines_with(out.out, "provenance digest drift"), std::vector<std::string>{});
    EXPECT_EQ(lines_with(out.out, "Plugin dir missing"), std::vector<std::string>{});
}

TEST(CommittedBundles, DiffShowsNoChangesForAnyTierOneTarget) {
    auto out = run_on_checkout({"diff"});
    EXPECT_EQ(out.code, 0) << out.out << out.err;
    auto rows = lines_with(out.out, " \xE2\x86\x92 ");
    // Five products for each of cursor, claude-code and opencode.
    EXPECT_EQ(rows.size(), 15u) << out.out;
    for (const auto& r : rows) {
        EXPECT_NE(r.find(": no changes"), std::string::npos) << r;
    }
}

// The checks above compare what each emitter stages; this one holds the whole committed tree
// to what the generator's own steps make of a copy of the checkout (every product for every
// target, then `plugin sync`), so an edited, added or stale file anywhere in plugins/ fails.
TEST(CommittedBundles, AFreshBuildAndSyncOfACopyGivesPluginsByteForByte) {
    testing::TempDir copy;
    for (const auto& dir : data_dirs()) {
        if (dir == "plugins") continue;
        fs::copy(at(dir), copy(dir), fs::copy_options::recursive);
    }
    fs::create_directories(copy("plugins"));
    for (const auto& e : fs::directory_iterator(at("plugins")))
        if (e.path().filename().string().rfind("quillmesh-", 0) != 0)
            fs::copy(e.path(), copy("plugins/" + e.path().filename().string()),
                     fs::copy_options::recursive);

    testing::TempDir home;
    auto env = testing::hermetic_env(home.path());
    env["QUILLMESH_ROOT"] = copy.path();
    env["QUILLMESH_WORKSPACE"] = home("workspace");
    auto built = testing::run_quillmesh({"build"}, env, copy.path());
    ASSERT_EQ(built.code, 0) << built.out << built.err;
    auto synced = testing::run_quillmesh({"plugin", "sync"}, env, copy.path());
    ASSERT_EQ(synced.code, 0) << synced.out << synced.err;

    const auto fresh = testing::tree_contents(copy("plugins"));
    const auto committed = testing::tree_contents(at("plugins"));
    for (const auto& [rel, bytes] : committed) {
        auto it = fresh.find(rel);
        if (it == fresh.end())
            ADD_FAILURE() << "plugins/" << rel << " is not made by the build (stale or stray)";
        else
            EXPECT_TRUE(it->second == bytes) << "plugins/" << rel << " differs from a fresh build";
    }
    for (const auto& [rel, bytes] : fresh)
        EXPECT_TRUE(committed.count(rel)) << "plugins/" << rel << " missing from the checkout";
}

TEST(CommittedBundles, ManifestsAndServerListsFollowTheProducts) {
    auto keywords = [](const std::string& bundle) {
        std::vector<std::string> out;
        cJSON* doc = cJSON_Parse(read_file_text(at("plugins/" + bundle + "/plugin.json")).c_str());
        cJSON* item = nullptr;
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(doc, "keywords")) {
            out.push_back(cJSON_IsString(item) ? item->valuestring : "?");
        }
        cJSON_Delete(doc);
        return out;
    };
    using List = std::vector<std::string>;
    EXPECT_EQ(keywords("quillmesh-core"), (List{"quillmesh", "core", "skills", "agents"}));
    EXPECT_EQ(keywords("quillmesh-complete"),
              (List{"quillmesh", "complete", "skills", "agents", "mcp"}));
    EXPECT_EQ(keywords("quillmesh-forge"), (List{"quillmesh", "forge"}));

    // A template that fails to render is only a build warning; the server list shows it.
    auto servers = [](const std::string& bundle) {
        std::vector<std::string> out;
        cJSON* doc = cJSON_Parse(read_file_text(at("plugins/" + bundle + "/mcp.json")).c_str());
        cJSON* item = nullptr;
        cJSON_ArrayForEach(item, cJSON_GetObjectItemCaseSensitive(doc, "mcpServers")) {
            out.push_back(item->string);
        }
        cJSON_Delete(doc);
        return out;
    };
    EXPECT_EQ(servers("quillmesh-complete"), mcp_providers());
    EXPECT_EQ(servers("quillmesh-core"), (List{"github"}));
    for (const char* b : {"quillmesh-agents", "quillmesh-forge", "quillmesh-craft"}) {
        EXPECT_FALSE(fs::exists(at(std::string("plugins/") + b + "/mcp.json"))) << b;
    }
}

TEST(NamesLevelCounts, SkillsListingOfTheBuiltInTree) {
    core::skills::SkillsOptions options;
    options.subcommand = "list";
    options.root = "embedded";
    auto report = core::skills::run_skills(options);
    EXPECT_TRUE(report.ok) << report.message;
    EXPECT_EQ(report.count, 105);
    EXPECT_NE(report.message.find("\nTotal: 105 skill(s) across 14 domain(s)"), std::string::npos)
        << report.message;
    // A layout entry without its SKILL.md is listed with a cross.
    EXPECT_EQ(lines_with(report.message, "\xE2\x9C\x97"), std::vector<std::string>{});
    EXPECT_EQ(lines_with(report.message, "\xE2\x94\x80\xE2\x94\x80 ").size(), 14u);
    EXPECT_LT(report.message.find("\xE2\x94\x80\xE2\x94\x80 accessibility"),
              report.message.find("\xE2\x94\x80\xE2\x94\x80 tooling"));
}

TEST(NamesLevelCounts, InventoryOfTheBuiltInTree) {
    for (const auto& inv :
         {core::catalog::load_inventory_embedded(), core::catalog::load_inventory_at(root())}) {
        SCOPED_TRACE(inv.root);
        EXPECT_EQ(inv.skill_count, 105);
        EXPECT_EQ(inv.domain_count, 14);
        EXPECT_EQ(inv.agent_count, 18);
        EXPECT_EQ(inv.product_count, 5);
        EXPECT_NE(inv.report.find("\nSkills: 105 across 14 domains\n"), std::string::npos);
        EXPECT_NE(inv.report.find("\nAgents: 18\n"), std::string::npos) << inv.report;
        EXPECT_NE(inv.report.find("\nProducts: 5\n"), std::string::npos) << inv.report;
    }
}

TEST(NamesLevelCounts, LoopsPacksAndCompiledAgentsOfTheBuiltInTree) {
    // A loop template is a directory with a loop.yaml whose name passes the loop name rule.
    std::vector<std::string> loops;
    for (const auto& name : base::embedded_ls("loops"))
        if (base::embedded_is_file("loops/" + name + "/loop.yaml")) loops.push_back(name);
    EXPECT_EQ(loops, loop_names());

    std::vector<std::string> packs;
    for (const auto& name : base::embedded_ls("packs")) {
        if (!base::embedded_is_dir("packs/" + name)) continue;
        packs.push_back(name);
        EXPECT_TRUE(base::embedded_is_file("packs/" + name + "/config.yaml")) << name;
    }
    EXPECT_EQ(packs, pack_names());

    // Install takes agents from the compiled bundles when there are any.
    auto compiled = core::install::compiled_agent_files("embedded");
    std::vector<std::string> agents;
    for (const auto& [id, path] : compiled) agents.push_back(id);
    EXPECT_EQ(agents, agent_ids());

    const auto bundles = subdirs("plugins");
    for (auto p : base::install_agent_products) {
        EXPECT_TRUE(std::count(bundles.begin(), bundles.end(), std::string(p))) << p;
    }
    for (auto p : base::install_muse_products) {
        EXPECT_TRUE(base::embedded_is_dir("plugins/" + std::string(p) + "/skills")) << p;
    }
}

TEST(Recipes, PersonasResolveToAgentsOrTakeTheFallback) {
    // refactor-cleaner is a retired agent name: the full recipe's refactorer gets the
    // generic persona text instead of an agent file.
    std::set<std::string> personas;
    std::string refactorer;
    for (const auto& [recipe, spec] : core::swarm::builtin_recipes()) {
        for (const auto& [role, def] : spec.spec.roles) {
            personas.insert(def.persona);
            if (recipe == "full" && role == "refactorer") refactorer = def.persona;
        }
    }
    EXPECT_EQ(refactorer, "refactor-cleaner");
    EXPECT_EQ(personas,
              (std::set<std::string>{"architect", "code-reviewer", "e2e-runner", "implementer",
                                     "planner", "refactor-cleaner", "security-reviewer"}));
    for (const auto& p : personas) {
        SCOPED_TRACE(p);
        const std::string key = "agents/" + p + "/AGENT.md";
        if (p == "refactor-cleaner") {
            EXPECT_FALSE(base::embedded_is_file(key));
            EXPECT_FALSE(fs::exists(at(key)));
            continue;
        }
        auto text = base::embedded_read_file(key);
        ASSERT_TRUE(text.ok()) << text.message();
        EXPECT_FALSE(text->empty());
        EXPECT_TRUE(fs::is_regular_file(at(key)));
    }
}

}  // namespace quillmesh::datatree_test
