// The shipped data tree as the system's own readers see it: every document decodes, the
// canonical graph loads clean, every skill validates and every reference resolves, both
// in the checkout and in the tree built into the executable.
#include <gtest/gtest.h>

#include <regex>

#include "core/base/store.h"
#include "core/catalog/agents.h"
#include "core/catalog/documents.h"
#include "core/catalog/frontmatter.h"
#include "core/catalog/graph.h"
#include "core/catalog/skills_layout.h"
#include "core/emit/agent_plugins_mcp.h"
#include "core/mcp/providers_response.h"
#include "core/mcp/record_reader.h"
#include "core/mcp/store.h"
#include "core/skills/validate.h"
#include "tree_support.h"
#include "yaml/reader.h"

namespace quillmesh::datatree_test {
namespace {

namespace base = core::base;
namespace catalog = core::catalog;
namespace mcp = core::mcp;

// The length test comes first because a tail longer than the string would make the unsigned
// subtraction wrap. Such a tail returns false, and an empty tail matches any string.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Drops order and duplicates, so a comparison through this helper proves membership alone. Where a
// repeated entry matters, the tests check the size of the original list as well.
std::set<std::string> as_set(const std::vector<std::string>& v) {
    return {v.begin(), v.end()};
}

// Sorted by whole path across all the directories, not one directory after another, because the
// result is compared element by element with the keys of the built-in tree.
std::vector<std::string> data_files() {
    std::vector<std::string> out;
    for (const auto& d : data_dirs())
        for (auto& f : files_under(d)) out.push_back(f);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(BuiltInTree, HoldsExactlyTheCheckoutsDataFilesByteForByte) {
    // Dot-files and .provenance.json manifests must be embedded too: readers of the
    // built-in tree would otherwise see a different tree than the checkout's.
    std::vector<std::string> keys;
    // The keys are kept in the order the built-in map yields them and are not sorted here, so the
    // comparison after the loop checks the map's order as well as its names.
    for (const auto& f : base::embedded_file_map()) {
        keys.emplace_back(f.key);
        auto disk = at(std::string(f.key));
        // A key with no file behind it is passed over here without a read. It still fails the
        // test, as an extra name in the key comparison below.
        if (fs::is_regular_file(disk)) {
            // Comparing inside EXPECT_TRUE prints just the key on a mismatch. EXPECT_EQ would dump
            // both file bodies into the log.
            EXPECT_TRUE(read_file_text(disk) == f.text) << f.key;
        }
    }
    EXPECT_EQ(keys, data_files());
    EXPECT_TRUE(base::embedded_is_valid_root());
    // Byte order, which listings of the store keep: "-" sorts before "/".
    auto pos = [&](const std::string& k) { return std::find(keys.begin(), keys.end(), k); };
    // "-" is 0x2D and "/" is 0x2F, so "brag-slim/" comes before "brag/" when whole paths are
    // compared. A walk that sorted directory names one level at a time would put brag first, and
    // this line would catch it.
    EXPECT_LT(pos("skills/design/brag-slim/SKILL.md"), pos("skills/design/brag/SKILL.md"));
    EXPECT_LT(pos("skills/quality/megalinter-check/SKILL.md"),
              pos("skills/quality/megalinter/SKILL.md"));
    EXPECT_TRUE(base::embedded_is_file("profiles/pi/skills/architect/skill.md"));
    // The two surface documents are reached through their own accessors, so they are compared one
    // by one here and not in the loop over the map.
    EXPECT_EQ(base::openapi_json(), read_file_text(at("docs/surface/openapi.json")));
    EXPECT_EQ(base::cli_help_md(), read_file_text(at("docs/surface/cli-help.md")));
}

TEST(YamlReader, ParsesEveryYamlFileOfTheTree) {
    size_t parsed = 0;
    for (const auto& f : base::embedded_file_map()) {
        const std::string key(f.key);
        if (!ends_with(key, ".yaml")) continue;
        auto doc = yaml::parse_text(f.text);
        // The message is asked for only when parsing failed, since the streamed expression is
        // written to cover both outcomes.
        EXPECT_TRUE(doc.ok()) << key << ": " << (doc.ok() ? "" : doc.message());
        if (doc.ok()) {
            EXPECT_EQ(doc->kind(), yaml::Any::Kind::Map) << key;
        }
        // Counted whether or not the parse succeeded, so the total below speaks about how many
        // .yaml files exist and a broken file is reported once, by its own key.
        ++parsed;
    }
    // products, two hooks, 7 registries, 10 loops, 7 packs, 3 catalogues, 2 capability
    // registries and 3 distribution targets.
    EXPECT_EQ(parsed, 35u);
}

TEST(TypedDocuments, ProductsDecodeWithTheExpectedIncludes) {
    const std::string text = read_file_text(at("distributions/products.yaml"));
    const std::vector<std::string> ids{"quillmesh-complete", "quillmesh-agents", "quillmesh-core",
                                       "quillmesh-forge", "quillmesh-craft"};

    // The same text is decoded twice, first as ProductsFile and then as ProductsDoc, so that both
    // typed views of products.yaml are held to the same content.
    auto file = catalog::decode<catalog::ProductsFile>(text);
    ASSERT_TRUE(file.ok()) << file.message();
    std::vector<std::string> file_ids;
    for (const auto& p : file->products) {
        file_ids.push_back(p.id);
        EXPECT_FALSE(p.name.empty()) << p.id;
        // A check for a non-empty name would not notice a missing one, because the id would stand
        // in for it. Requiring the two to differ does.
        EXPECT_NE(p.name, p.id) << "name falls back to the id";
    }
    // A vector comparison, so the order of the products in the document is part of what is
    // checked.
    EXPECT_EQ(file_ids, ids);

    auto doc = catalog::decode<catalog::ProductsDoc>(text);
    ASSERT_TRUE(doc.ok()) << doc.message();
    ASSERT_EQ(doc->products.size(), 5u);
    std::map<std::string, catalog::ProductIncludes> by_id;
    for (const auto& p : doc->products) {
        SCOPED_TRACE(p.id);
        // Indexing this map with an unknown id yields an empty ProductIncludes. The emptiness
        // checks further down therefore mean something only together with the id list and the
        // count of five checked above.
        by_id[p.id] = p.includes;
        // Descriptions go into every manifest; stability falls back silently when unknown.
        EXPECT_FALSE(p.description.empty());
        EXPECT_EQ(p.description.find('\n'), std::string::npos);
        EXPECT_TRUE(p.stability == "stable" || p.stability == "experimental" ||
                    p.stability == "deprecated")
            << p.stability;
        for (const auto& m : p.includes.mcp) {
            // An MCP entry in a product is a directory name under mcp/templates, so each listed
            // one must have its main template on disk.
            EXPECT_TRUE(fs::is_regular_file(at("mcp/templates/" + m + "/config.template.json")))
                << m;
        }
    }
    using Set = std::set<std::string>;
    const Set all_agents = as_set(agent_ids());
    EXPECT_EQ(as_set(by_id["quillmesh-complete"].skills), as_set(skill_ids()));
    // The set comparison above would hide a skill listed twice. With 105 distinct ids in
    // skill_ids(), equal sets and a list of 105 together mean one entry per skill.
    EXPECT_EQ(by_id["quillmesh-complete"].skills.size(), 105u);
    EXPECT_EQ(as_set(by_id["quillmesh-complete"].agents), all_agents);
    EXPECT_TRUE(by_id["quillmesh-complete"].hooks.empty());
    EXPECT_EQ(as_set(by_id["quillmesh-complete"].mcp), as_set(mcp_providers()));

    EXPECT_TRUE(by_id["quillmesh-agents"].skills.empty());
    EXPECT_EQ(as_set(by_id["quillmesh-agents"].agents), all_agents);
    EXPECT_TRUE(by_id["quillmesh-agents"].hooks.empty());
    EXPECT_TRUE(by_id["quillmesh-agents"].mcp.empty());

    EXPECT_EQ(as_set(by_id["quillmesh-core"].skills),
              (Set{"core/assistant", "core/dev-companion", "core/onboarding",
                   "core/output-handshake", "core/pr-fallback", "core/workspace-knowledge-sync"}));
    EXPECT_EQ(by_id["quillmesh-core"].agents, (std::vector<std::string>{"code-reviewer"}));
    EXPECT_EQ(by_id["quillmesh-core"].hooks, (std::vector<std::string>{"session-start-context"}));
    EXPECT_EQ(by_id["quillmesh-core"].mcp.size(), 1u);

    // The expected set is built from the skill table: the seven ids under "forge/" plus two
    // delivery skills, nine in all. A new forge skill added to the table must therefore also be
    // added to this product.
    Set forge;
    for (const auto& s : skill_ids())
        if (s.rfind("forge/", 0) == 0) forge.insert(s);
    forge.insert("delivery/workflow-client-bootstrap");
    forge.insert("delivery/workflow-generic-project");
    EXPECT_EQ(as_set(by_id["quillmesh-forge"].skills), forge);
    EXPECT_EQ(as_set(by_id["quillmesh-craft"].skills),
              (Set{"quality/blast-radius", "quality/deslop", "quality/unslop"}));
    for (const char* p : {"quillmesh-forge", "quillmesh-craft"}) {
        EXPECT_TRUE(by_id[p].agents.empty() && by_id[p].hooks.empty() && by_id[p].mcp.empty()) << p;
    }
}

TEST(TypedDocuments, HooksDecodeAndPointAtShippedScripts) {
    std::set<std::string> ids;
    for (const auto& f : files_under("capabilities/hooks")) {
        // The directory also holds a README and a scripts folder. The extension test drops the
        // README and the shell scripts, and the path test would drop a .yaml file placed beside
        // the scripts.
        if (!ends_with(f, ".yaml") || f.find("/scripts/") != std::string::npos) continue;
        SCOPED_TRACE(f);
        auto hook = catalog::decode<catalog::HookYaml>(read_file_text(at(f)));
        ASSERT_TRUE(hook.ok()) << hook.message();
        // The file name is how people find a hook; the id is how products name it.
        EXPECT_EQ(hook->id + ".yaml", fs::path(f).filename().string());
        EXPECT_GT(hook->handler.timeout_ms, 0);
        ids.insert(hook->id);
    }
    EXPECT_EQ(ids, (std::set<std::string>{"pre-commit-validate", "session-start-context"}));

    // The loader skips bad files silently, so it must still see both.
    auto hooks = catalog::load_hooks(at("capabilities/hooks"));
    ASSERT_EQ(hooks.size(), 2u);
    for (const auto& [id, hook] : hooks) {
        SCOPED_TRACE(id);
        // Both events reach Cursor, so the scripts are copied into every bundle that lists them.
        EXPECT_FALSE(hook.cursor_event.empty()) << hook.event;
        bool has_script = false;
        for (const auto& arg : hook.command) {
            // Arguments such as the interpreter name are skipped. Only one that begins with the
            // scripts directory is treated as a shipped script and looked up on disk.
            if (arg.rfind("capabilities/hooks/scripts/", 0) != 0) continue;
            has_script = true;
            // A path can start with the right directory and still climb out of it through "..", so
            // the prefix test alone would not be enough.
            EXPECT_EQ(arg.find(".."), std::string::npos);
            EXPECT_TRUE(fs::is_regular_file(at(arg))) << arg;
        }
        EXPECT_TRUE(has_script);
        EXPECT_EQ(hook.command.front(), "bash") << "scripts ship without their mode bits";
    }
    EXPECT_EQ(hooks.find("session-start-context")->event, "session.start");
}

TEST(CanonicalGraph, CheckoutLoadsWithoutErrorsOrWarnings) {
    const auto g = catalog::load_graph(root());
    // Comparing with an empty vector, not calling empty(), makes a failure print the messages
    // themselves.
    EXPECT_EQ(g.errors, std::vector<std::string>{});
    EXPECT_EQ(g.warnings, std::vector<std::string>{});

    std::vector<std::string> skills, agents, products;
    for (const auto& [id, s] : g.skills) {
        skills.push_back(id);
        EXPECT_EQ(id, s.domain + "/" + s.name);
    }
    for (const auto& [id, a] : g.agents) agents.push_back(id);
    for (const auto& [id, p] : g.products) products.push_back(id);
    EXPECT_EQ(as_set(skills), as_set(skill_ids()));
    EXPECT_EQ(skills.size(), 105u);
    // Agents and products are compared as vectors, so their order in the graph counts. Skills are
    // compared as a set above, with the size check to rule out repeats.
    EXPECT_EQ(agents, agent_ids());
    EXPECT_EQ(g.hooks.size(), 2u);
    EXPECT_EQ(products,
              (std::vector<std::string>{"quillmesh-complete", "quillmesh-agents", "quillmesh-core",
                                        "quillmesh-forge", "quillmesh-craft"}));

    std::map<std::string, int> per_domain;
    for (const auto& [id, s] : g.skills) ++per_domain[s.domain];
    std::vector<int> counts;
    for (const auto& [d, n] : per_domain) counts.push_back(n);
    // Sorting through reverse iterators leaves the largest count first, so the expected list does
    // not depend on domain names.
    std::sort(counts.rbegin(), counts.rend());
    // The figures follow the skill table: integrations 23, delivery 21, design 12, quality 9, core
    // 8 and so on down to accessibility and loops with 1 each. They sum to 105 over 14 domains.
    // Moving a skill between domains changes this list even though the total stays the same.
    EXPECT_EQ(counts, (std::vector<int>{23, 21, 12, 9, 8, 7, 7, 6, 4, 2, 2, 2, 1, 1}));
}

TEST(CanonicalGraph, AgentContractsAllPass) {
    auto loaded = catalog::load_agent_ids(at("agents"));
    EXPECT_EQ(loaded.errors, std::vector<std::string>{});
    std::vector<std::string> ids;
    for (const auto& [id, a] : loaded.agents) {
        ids.push_back(id);
        SCOPED_TRACE(id);
        EXPECT_FALSE(a.description.empty());
        EXPECT_FALSE(a.allowed_tools.empty());
        // Delegation must stay within the loaded agents, so renaming or removing an agent also
        // means updating those that delegate to it.
        for (const auto& d : a.delegates_to) EXPECT_TRUE(loaded.agents.contains(d)) << d;
    }
    EXPECT_EQ(ids, agent_ids());
    // Reviewers must not be able to change what they review.
    for (const char* id : {"code-reviewer", "reviewer", "security-reviewer"}) {
        // Stops the test before the next line dereferences the result of the same lookup.
        ASSERT_NE(loaded.agents.find(id), nullptr) << id;
        EXPECT_TRUE(loaded.agents.find(id)->read_only) << id;
    }
}

TEST(Skills, EverySkillValidatesOnDiskAndBuiltIn) {
    for (const auto& report :
         {core::skills::skills_validate(root()), core::skills::skills_validate_embedded()}) {
        EXPECT_TRUE(report.ok) << report.message;
        // The count stays at 105, the number of ids in the skill table, although the message also
        // names a bundle copy under plugins/.
        EXPECT_EQ(report.count, 105);
        EXPECT_EQ(report.errors, 0) << report.message;
        EXPECT_EQ(report.warnings, 0) << report.message;
        EXPECT_NE(report.message.find("Skills validated: 105"), std::string::npos);
        // The bundle copies are validated too.
        EXPECT_NE(report.message.find("plugins/quillmesh-forge/skills/worktree/SKILL.md"),
                  std::string::npos);
    }
}

TEST(Skills, LayoutCatalogueMatchesTheSkillFilesOneToOne) {
    std::vector<std::string> want = skill_ids();
    // Sorting by id differs from sorting by file path. As ids, "design/brag" comes before
    // "design/brag-slim" because it is a prefix of it, while the SKILL.md paths of the two sort
    // the other way round.
    std::sort(want.begin(), want.end());
    // The word "embedded" takes the place of a directory path and selects the built-in tree, so
    // one loop covers both sources.
    for (const std::string& r : {root(), std::string("embedded")}) {
        SCOPED_TRACE(r);
        auto layout = core::catalog::load_skills_layout(r);
        ASSERT_TRUE(layout.ok()) << layout.message();
        std::vector<std::string> ids;
        for (const auto& s : *layout) {
            EXPECT_EQ(s.id, s.domain + "/" + s.name);
            ids.push_back(s.id);
        }
        EXPECT_EQ(ids, want) << "sorted by id, one entry per SKILL.md";
    }
}

TEST(Skills, FrontMatterFitsTheListingAndIndex) {
    // Listings and the Cursor index show only the first 120 bytes; a cut must never fall
    // inside a UTF-8 sequence, so descriptions stay ASCII and within the limit.
    for (const auto& id : skill_ids()) {
        const std::string text = read_file_text(at("skills/" + id + "/SKILL.md"));
        auto fm = catalog::parse_skill_frontmatter(text);
        ASSERT_TRUE(fm.has_value()) << id;
        const std::string d = (*fm)["description"];
        EXPECT_FALSE(d.empty()) << id;
        // With ASCII text, bytes and characters are the same, so 120 bytes is also 120 visible
        // characters.
        EXPECT_LE(d.size(), 120u) << id;
        // Accepts 0x20 to 0x7E, which rules out tabs, line breaks and DEL. Bytes of 0x80 and above
        // fail whether char is signed or not: as negative values they miss the lower bound, as
        // large ones the upper.
        EXPECT_TRUE(std::all_of(d.begin(), d.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
            << id;
        // Repeats are looked for in the raw text, not in the parsed result used above.
        EXPECT_EQ(repeated_front_matter_keys(text), std::vector<std::string>{}) << id;
    }
}

TEST(Mcp, TemplatesDecodeRenderAndAgreeWithTheRegistry) {
    // Both "${API_KEY}" and "Bearer ${API_KEY}" match. A literal value, a lower-case name or text
    // after the closing brace does not.
    static const std::regex ref_value(R"(^(Bearer )?\$\{[A-Z0-9_]+\}$)");
    // Templates, the known-provider list of the checkout and that of the built-in tree must name
    // the same providers in the same order.
    EXPECT_EQ(mcp::list_template_providers(root()), mcp_providers());
    EXPECT_EQ(mcp::list_known_mcp_providers(root()), mcp_providers());
    EXPECT_EQ(mcp::list_known_mcp_providers("embedded"), mcp_providers());

    for (const auto& id : mcp_providers()) {
        SCOPED_TRACE(id);
        const std::string text =
            read_file_text(at("mcp/templates/" + id + "/config.template.json"));
        auto tmpl = mcp::read_mcp_template(text);
        ASSERT_TRUE(tmpl.ok()) << tmpl.error.text();
        EXPECT_EQ(tmpl.value->name, id);
        auto rendered = core::emit::build_mcp_server_json(*tmpl.value);
        EXPECT_TRUE(rendered.ok()) << rendered.message();

        // Published mcp.json files copy these verbatim: references only, never a value.
        for (const auto* map : {&tmpl.value->env, &tmpl.value->headers})
            for (const auto& [k, v] : *map) EXPECT_TRUE(std::regex_match(v, ref_value)) << k;
        // Stricter than the pattern above: a variable must refer to itself, so API_KEY has to hold
        // "${API_KEY}". The "Bearer " form is thereby left to headers.
        for (const auto& [k, v] : tmpl.value->env) EXPECT_EQ(v, "${" + k + "}");
        // A template without a command has no local process to start, so it must name the HTTP
        // transport.
        if (tmpl.value->command.empty()) {
            EXPECT_EQ(tmpl.value->transport, "streamable_http");
        }

        auto meta = mcp::load_registry_meta(root(), id);
        ASSERT_TRUE(meta.has_value());
        EXPECT_EQ(meta->id, id);
        EXPECT_FALSE(meta->display_name.empty());
        EXPECT_FALSE(meta->package.empty());
        // When the registry lists variables they replace the template's: keep them equal.
        EXPECT_EQ(as_set(meta->env), as_set(mcp::template_env_vars(root(), id)));

        const std::string sha = mcp::mcp_template_sha(root(), id);
        // Sixty-four characters is the length of a SHA-256 digest written in hex.
        EXPECT_EQ(sha.size(), 64u);
        // The checkout's hash must equal the pin, and the next line ties the built-in copy to the
        // same value. Editing a template therefore means updating its pin as well.
        EXPECT_EQ(sha, mcp::mcp_pinned_sha(id));
        EXPECT_EQ(sha, mcp::mcp_template_sha("embedded", id));
    }

    // Used only when the main template is missing, but it must still render.
    auto local = mcp::read_mcp_template(
        read_file_text(at("mcp/templates/notion/config.local.template.json")));
    ASSERT_TRUE(local.ok()) << local.error.text();
    // The local variant has to start a command, whereas the main templates checked above may leave
    // it empty.
    EXPECT_FALSE(local.value->command.empty());
    EXPECT_TRUE(core::emit::build_mcp_server_json(*local.value).ok());
}

TEST(Mcp, ProvidersOfTheBuiltInTreeAreAllPinnedAndMatching) {
    testing::TempDir home;
    // The config path lies in a temporary directory, so the response does not depend on the
    // configuration of whoever runs the tests.
    auto resp = mcp::build_mcp_providers_response("embedded", home("mcp-config.json"));
    ASSERT_TRUE(resp.ok) << resp.message;
    std::vector<std::string> ids;
    for (const auto& p : resp.providers) {
        ids.push_back(p.id);
        EXPECT_TRUE(p.template_available) << p.id;
        EXPECT_TRUE(p.template_is_pinned) << p.id;
        // Being pinned and matching the pin are separate flags, so a template whose pin exists but
        // disagrees with its content fails here alone.
        EXPECT_TRUE(p.template_matches_pin) << p.id;
    }
    EXPECT_EQ(ids, mcp_providers());
}

}  // namespace quillmesh::datatree_test
