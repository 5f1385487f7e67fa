// Names-level layout of the data tree and the byte and path rules every file keeps.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <cctype>
#include <regex>
#include <sstream>

#include "server/route_table.h"
#include "tree_support.h"

namespace quillmesh::datatree_test {

// Holds the expected ids as "domain/name". The list is built once, on the first call, and the
// returned reference stays valid for the rest of the program. Callers that need another order must
// sort a copy.
const std::vector<std::string>& skill_ids() {
    static const std::vector<std::string> ids = [] {
        // In each row the first word is the domain and the rest are skill names. Neighbouring
        // literals without a comma join into one row, so the space at the end of a piece matters:
        // without it "workspace" and "workspace-knowledge-sync" would fuse into one name. The
        // comma is what ends a row.
        const char* table[] = {
            "accessibility review",
            "agentic-security mcp-audit owasp-agentic-review supply-chain-audit threat-modeling",
            "architecture architecture-diagram c4-model",
            "cloud aws-well-architected-review cloud-design-patterns",
            "core assistant dev-companion onboarding output-handshake pr-fallback project "
            "workspace "
            "workspace-knowledge-sync",
            "data dbt-validation snowflake-validation",
            "delivery adr agreement bug decision-log development-workflow epic incident "
            "management-unit-assessment meeting-minutes planning prd project-assessment "
            "project-assessment-evidence spike task technical-unit-assessment trd user-story "
            "work-item "
            "workflow-client-bootstrap workflow-generic-project",
            "design brag brag-slim design-assessment design-improvement figma "
            "figma-code-connect-components "
            "figma-create-design-system-rules figma-create-new-file figma-implement-design "
            "frontend-design "
            "frontend-design-review web-design-guidelines",
            "forge fix-merge-conflicts gh-address-comments gh-contribution-planner gh-fix-ci "
            "github-cli-workflow gitlab-cli-workflow worktree",
            "integrations clickup-cli confluence-admin confluence-analytics confluence-assistant "
            "confluence-attachment confluence-bulk confluence-comment confluence-hierarchy "
            "confluence-jira "
            "confluence-label confluence-ops confluence-page confluence-permission "
            "confluence-property "
            "confluence-search confluence-space confluence-template confluence-watch "
            "jira-assistant linear "
            "mcp slack-assistant slack-cli",
            "loops loop-runner",
            "ops docs-generator llm-cost-advisor swarm swarm-handoff swarm-observer triage",
            "quality blast-radius codeql deep-review deslop megalinter megalinter-check "
            "megalinter-fix "
            "megalinter-setup unslop",
            "tooling chrome-devtools cli-for-agents herdr inventory jupyter-notebook mermaid "
            "playwright-cli",
        };
        std::vector<std::string> out;
        for (const char* row : table) {
            // Stream extraction splits on whitespace, so the row "loops loop-runner" yields the
            // single id "loops/loop-runner".
            std::istringstream in(row);
            std::string domain, name;
            in >> domain;
            while (in >> name) out.push_back(domain + "/" + name);
        }
        return out;
    }();
    return ids;
}

namespace {

// Adds the two surface documents to the data directories, so the path, byte and JSON rules below
// apply to them too. The result is not sorted as a whole, which is fine because callers look at
// one file at a time.
std::vector<std::string> all_data_files() {
    std::vector<std::string> out;
    for (const auto& d : data_dirs())
        for (auto& f : files_under(d)) out.push_back(f);
    out.push_back("docs/surface/openapi.json");
    out.push_back("docs/surface/cli-help.md");
    return out;
}

// Walks the string one sequence at a time, checking that a lead byte is followed by the right
// number of continuation bytes. It looks at these bit patterns, not at the decoded code points. An
// empty string passes.
bool valid_utf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = s[i];
        // The value n is the number of bytes that must follow. For example, 0xC3 shifted by 5 is
        // 6, giving 1; 0xE2 shifted by 4 is 14, giving 2; 0xF0 shifted by 3 is 30, giving 3. A
        // continuation byte in lead position, such as 0x80, matches none and gives -1.
        int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // The sign test must come first, because -1 would wrap in the unsigned addition. The rest
        // rejects a sequence cut off by the end of the string: with size 5, i at 4 and n at 1, the
        // sum 5 reaches the size and the result is false. For n equal to 0 the bound is one
        // larger, so a final ASCII byte passes.
        if (n < 0 || i + n >= s.size() + (n == 0 ? 1 : 0)) return false;
        // Continuation bytes have 10 as their top two bits, which is 2 after the shift by 6. The
        // bounds test above makes s[i + k] a valid index.
        for (int k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
        // Steps over the lead byte and its n continuation bytes to the next lead byte.
        i += n + 1;
    }
    return true;
}

// Lets the lists below be written in any convenient order. The prefix is added before sorting so
// that the result can be compared element by element with the paths from files_under.
std::vector<std::string> expect_files(const std::string& prefix,
                                      const std::vector<std::string>& rels) {
    std::vector<std::string> out;
    for (const auto& r : rels) out.push_back(prefix + r);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(DataTree, TopLevelHoldsTheTenDirectoriesAndNoWorkspaceMarkers) {
    for (const auto& d : data_dirs()) EXPECT_TRUE(fs::is_directory(at(d))) << d;
    EXPECT_TRUE(fs::is_regular_file(at("docs/surface/openapi.json")));
    EXPECT_TRUE(fs::is_regular_file(at("docs/surface/cli-help.md")));
    // These would turn the checkout into an AI workspace or change the resolved version.
    for (const char* marker : {"AGENTS.md", "knowledge", ".active-pack", ".active-persona"})
        EXPECT_FALSE(fs::exists(at(marker))) << marker;
    // The VERSION file may be absent, but if present it must agree with the version the OpenAPI
    // test expects. Trimming allows for the newline at its end.
    if (fs::exists(at("VERSION"))) {
        EXPECT_EQ(trim(read_file_text(at("VERSION"))), "1.43.0");
    }
}

// These are exact lists, so an unexpected extra file fails just as a missing one does. Adding a
// file to one of these directories means adding it here. The plugins directory is treated more
// loosely at the end.
TEST(DataTree, FixedFileListsPerDirectory) {
    std::vector<std::string> agents;
    for (const auto& id : agent_ids()) agents.push_back(id + "/AGENT.md");
    // Reference sheets that belong to particular agents, on top of the one AGENT.md per agent.
    for (const char* r :
         {"platform-engineer/references/WORKSTATION_OPS.md",
          "researcher/references/LOOKUP_GUIDE.md", "reviewer/references/DATABASE_CHECKLIST.md",
          "reviewer/references/PERFORMANCE_CHECKLIST.md",
          "reviewer/references/REFACTOR_CHECKLIST.md",
          "reviewer/references/TYPESCRIPT_CHECKLIST.md"})
        agents.push_back(r);
    EXPECT_EQ(files_under("agents"), expect_files("agents/", agents));

    std::vector<std::string> loops;
    for (const auto& l : loop_names()) {
        loops.push_back(l + "/README.md");
        loops.push_back(l + "/loop.yaml");
    }
    EXPECT_EQ(files_under("loops"), expect_files("loops/", loops));

    // Notion has one template more than the others. Beyond that, a provider accounts for three
    // files: a registry entry, a README and the main template.
    std::vector<std::string> mcp{"templates/notion/config.local.template.json"};
    for (const auto& p : mcp_providers()) {
        mcp.push_back("registry/" + p + ".yaml");
        mcp.push_back("templates/" + p + "/README.md");
        mcp.push_back("templates/" + p + "/config.template.json");
    }
    EXPECT_EQ(files_under("mcp"), expect_files("mcp/", mcp));

    std::vector<std::string> packs{"README.md"};
    for (const auto& p : pack_names()) {
        packs.push_back(p + "/README.md");
        packs.push_back(p + "/config.yaml");
    }
    EXPECT_EQ(files_under("packs"), expect_files("packs/", packs));

    EXPECT_EQ(
        files_under("capabilities"),
        expect_files("capabilities/",
                     {"hooks/README.md", "hooks/pre-commit-validate.yaml",
                      "hooks/session-start-context.yaml", "hooks/scripts/pre-commit-validate.sh",
                      "hooks/scripts/session-start-context.sh", "imports/verrow-hire-v1.json",
                      "skills/registry.yaml", "targets/registry.yaml", "upstream.lock"}));
    EXPECT_EQ(files_under("catalogs"),
              expect_files("catalogs/", {"agent-catalog.yaml", "loop-catalog.yaml",
                                         "skill-catalog.yaml", "skills-layout.json"}));
    EXPECT_EQ(
        files_under("distributions"),
        expect_files("distributions/", {"README.md", "products.yaml", "targets/claude-code.yaml",
                                        "targets/cursor.yaml", "targets/opencode.yaml"}));

    // These ten files are fixed. The loop below adds five more for an agent, one per tool
    // directory that has a per-agent form, so a new agent needs five profile files as well as its
    // AGENT.md.
    std::vector<std::string> profiles{"claude-code/CLAUDE.md", "claude-code/settings.json",
                                      "opencode/README.md",    "opencode/opencode.json",
                                      "cursor/README.md",      "windsurf/memories/global_rules.md",
                                      "codex/README.md",       "copilot/copilot-instructions.md",
                                      "gemini-cli/README.md",  "muse-code/README.md"};
    for (const auto& id : agent_ids()) {
        profiles.push_back("claude-code/agents/" + id + ".md");
        profiles.push_back("opencode/agents/" + id + ".md");
        profiles.push_back("cursor/rules/" + id + ".mdc");
        profiles.push_back("windsurf/rules/" + id + ".mdc");
        profiles.push_back("pi/skills/" + id + "/skill.md");
    }
    EXPECT_EQ(files_under("profiles"), expect_files("profiles/", profiles));

    // Bundles are build output; only these names may ever appear under plugins/.
    const std::set<std::string> bundles{"quillmesh-agents", "quillmesh-complete", "quillmesh-core",
                                        "quillmesh-craft", "quillmesh-forge"};
    // Walks the directories that are present, so a missing bundle passes and a directory with an
    // unknown name fails.
    for (const auto& d : subdirs("plugins")) {
        EXPECT_TRUE(bundles.count(d)) << d;
    }
    EXPECT_TRUE(fs::is_regular_file(at("plugins/README.md")));
}

TEST(DataTree, EveryFileKeepsThePathAndByteRules) {
    // Applied to one path segment at a time, so spaces, non-ASCII letters and empty segments all
    // fail.
    static const std::regex segment("[A-Za-z0-9._-]+");
    static const char* retired[] = {
        "database-reviewer", "typescript-reviewer", "performance-optimizer", "refactor-cleaner",
        "docs-lookup",       "reference-lookup",    "tech-assistant"};
    // Maps the lower-cased path to the first path that produced it, so that a clash can be
    // reported with both spellings.
    std::map<std::string, std::string> folded;
    for (const auto& rel : all_data_files()) {
        SCOPED_TRACE(rel);
        EXPECT_LE(rel.size(), 115u);
        std::vector<std::string> parts;
        std::string part;
        // Splits on slashes: "docs/surface/openapi.json" gives three parts. The lower limit of two
        // below means that a file has to sit inside a directory.
        for (std::istringstream in(rel); std::getline(in, part, '/');) parts.push_back(part);
        EXPECT_GE(parts.size(), 2u);
        EXPECT_LE(parts.size(), 9u);
        for (const auto& p : parts) {
            EXPECT_TRUE(std::regex_match(p, segment)) << p;
            if (parts[0] != "plugins") {
                EXPECT_NE(p[0], '.') << "dot-name outside plugins/";
            }
        }
        // Sixteen is the length of ".provenance.json". The size test keeps the subtraction from
        // wrapping on shorter paths. Such a manifest must sit directly in a bundle directory,
        // which makes three parts: plugins, the bundle and the file.
        if (rel.size() >= 16 && rel.compare(rel.size() - 16, 16, ".provenance.json") == 0) {
            EXPECT_TRUE(parts.size() == 3 && parts[0] == "plugins");
        }
        for (const char* r : retired) {
            // Searches the whole path, so an old name is caught in a directory as well as in a
            // file name.
            EXPECT_EQ(rel.find(r), std::string::npos) << r;
        }
        std::string lower = rel;
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // emplace leaves an existing entry alone and reports false, so "it" then points at the
        // earlier path. On a case-insensitive file system two such paths would be one file, and a
        // checkout would lose one of them.
        auto [it, fresh] = folded.emplace(lower, rel);
        EXPECT_TRUE(fresh) << "differs only by case from " << it->second;

        const std::string text = read_file_text(at(rel));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find('\r'), std::string::npos) << "carriage return";
        // Searching for a char covers the full length of the string. A search that treated the
        // text as a C string would stop at the first NUL and miss it.
        EXPECT_EQ(text.find('\0'), std::string::npos) << "NUL byte";
        EXPECT_NE(text.rfind("\xEF\xBB\xBF", 0), 0u) << "byte-order mark";
        EXPECT_TRUE(valid_utf8(text));
        // The emptiness check above does not stop the test, and back() on an empty string is
        // undefined.
        if (!text.empty()) {
            EXPECT_EQ(text.back(), '\n');
        }
    }
}

TEST(DataTree, EveryJsonFileParses) {
    for (const auto& rel : all_data_files()) {
        // The size test guards the subtraction, as five is the length of ".json".
        if (rel.size() < 5 || rel.compare(rel.size() - 5, 5, ".json") != 0) continue;
        const std::string text = read_file_text(at(rel));
        cJSON* doc = cJSON_Parse(text.c_str());
        EXPECT_NE(doc, nullptr) << rel;
        // Installed JSON is merged into users' files, which only works for objects.
        if (doc) {
            EXPECT_TRUE(cJSON_IsObject(doc)) << rel;
        }
        // cJSON_Delete accepts null, so the call needs no guard after a failed parse.
        cJSON_Delete(doc);
    }
}

TEST(DataTree, SkillsCatalogueIsComplete) {
    // Counts SKILL.md files at any depth, while the loops below visit just the two levels of
    // domain and skill. Comparing both with the table exposes a SKILL.md placed too high or too
    // deep.
    size_t skill_files = 0;
    for (const auto& f : files_under("skills"))
        if (f.size() >= 8 && f.compare(f.size() - 8, 8, "SKILL.md") == 0) ++skill_files;
    std::vector<std::string> on_disk;
    std::set<std::string> domains, names;
    for (const auto& domain : subdirs("skills")) {
        domains.insert(domain);
        for (const auto& name : subdirs("skills/" + domain)) {
            EXPECT_TRUE(fs::is_regular_file(at("skills/" + domain + "/" + name + "/SKILL.md")))
                << domain << "/" << name;
            // One set serves all domains, so a skill name must be unique across the whole tree:
            // "data/x" and "ops/x" could not both exist.
            EXPECT_TRUE(names.insert(name).second) << "skill name used twice: " << name;
            on_disk.push_back(domain + "/" + name);
        }
    }
    // A copy, because skill_ids() returns a shared constant list that must not be reordered.
    auto want = skill_ids();
    std::sort(want.begin(), want.end());
    std::sort(on_disk.begin(), on_disk.end());
    EXPECT_EQ(skill_files, 105u) << "a SKILL.md outside skills/<domain>/<skill>/";
    EXPECT_EQ(on_disk, want);
    EXPECT_EQ(domains.size(), 14u);
}

// Checks the table against itself without touching the disk. A slip in it, such as a lost space
// that fuses two names, shows up here as a wrong count and not just as a mismatch with the tree.
TEST(DataTree, SkillIdTableHasUniqueNames) {
    std::set<std::string> names, domains;
    for (const auto& id : skill_ids()) {
        // Splits at the slash, so "core/assistant" gives "core" here and "assistant" on the next
        // line.
        domains.insert(id.substr(0, id.find('/')));
        EXPECT_TRUE(names.insert(id.substr(id.find('/') + 1)).second) << id;
    }
    EXPECT_EQ(skill_ids().size(), 105u);
    EXPECT_EQ(domains.size(), 14u);
}

TEST(SurfaceDocuments, OpenApiDeclaresTheRuntimeVersionAndEveryRoute) {
    const std::string text = read_file_text(at("docs/surface/openapi.json"));
    // A plain text search, so it relies on exactly one space after the colon. Reformatting the
    // document would break it even if the JSON stayed the same.
    const std::string needle = "\"version\": \"";
    auto pos = text.find(needle);
    ASSERT_NE(pos, std::string::npos);
    // Seven characters are the six of the version plus the closing quote. Including the quote
    // makes a longer version such as "1.43.01" fail.
    EXPECT_EQ(text.substr(pos + needle.size(), 7), "1.43.0\"");
    cJSON* doc = cJSON_Parse(text.c_str());
    ASSERT_NE(doc, nullptr);
    cJSON* info = cJSON_GetObjectItemCaseSensitive(doc, "info");
    // Reads the version again through the parser, which ties the first textual match to the field
    // under "info".
    EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(info, "version")->valuestring, "1.43.0");
    // The first version string has to come before the paths, so a search from the top of the text
    // finds it there.
    EXPECT_LT(pos, text.find("\"paths\""));

    // The same scan the server's self-check runs over the text.
    std::vector<std::string> declared;
    std::string rest = text;
    for (;;) {
        auto q = rest.find("\"/api/v1");
        if (q == std::string::npos) break;
        // Skips the opening quote, so that the next quote found is the one that closes the string.
        rest = rest.substr(q + 1);
        auto end = rest.find('"');
        if (end == std::string::npos) break;
        std::string cand = rest.substr(0, end);
        // Cuts up to the closing quote, so the text shrinks on each round and the loop ends once
        // no further match is left.
        rest = rest.substr(end);
        // The candidate holds at least "/api/v1", so back() is valid. Strings that end in a colon
        // or contain "#" are not counted as route declarations.
        if (cand.back() == ':' || cand.find('#') != std::string::npos) continue;
        // Turns the OpenAPI form of a parameter into the router's: "/api/v1/items/{id}" becomes
        // "/api/v1/items/:id". The opening brace turns into a colon and the closing one is
        // dropped.
        std::string conv;
        for (char c : cand)
            if (c == '{')
                conv += ':';
            else if (c != '}')
                conv += c;
        declared.push_back(conv);
    }
    const auto& registered = server::registered_api_routes();
    EXPECT_EQ(std::set<std::string>(declared.begin(), declared.end()),
              std::set<std::string>(registered.begin(), registered.end()));
    // The sets above would hide a path that was found twice in the text. Equal lengths rule that
    // out on either side.
    EXPECT_EQ(declared.size(), registered.size());

    // One operation per method of each route the server takes.
    size_t ops = 0, routed = 0;
    cJSON* path = nullptr;
    // The cJSON loop walks the members of an object as well as the elements of an array. Each
    // member of a path item is counted as one operation, so a shared key at that level, such as
    // "parameters", would upset the total.
    cJSON_ArrayForEach(path, cJSON_GetObjectItemCaseSensitive(doc, "paths")) ops +=
        cJSON_GetArraySize(path);
    for (const auto& route : server::generate_routes().routes) routed += route.methods.size();
    EXPECT_EQ(ops, routed);
    // Every schema of the contract, and no other.
    cJSON* schemas = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(doc, "components"), "schemas");
    std::set<std::string> documented, contracted;
    cJSON* schema = nullptr;
    // For a member of an object, cJSON keeps the key in its string field, which here is the schema
    // name.
    cJSON_ArrayForEach(schema, schemas) documented.insert(schema->string);
    bool in_schemas = false;
    for (const auto& line : lines_of(read_file_text(at("docs/compatibility/cli-contract.yaml")))) {
        // A line that starts in the first column and is not a comment begins a new section, and
        // only "schemas:" turns the flag on. Blank lines, comments in the first column and
        // indented lines leave it as it was.
        if (!line.empty() && line[0] != ' ' && line[0] != '#') in_schemas = line == "schemas:";
        // Takes names indented by exactly two spaces and ignores deeper lines. In "  ApiError:"
        // the colon is at index 10, so the substring starts at 2 and has length 8, giving
        // "ApiError".
        if (in_schemas && line.size() > 2 && line.rfind("  ", 0) == 0 && line[2] != ' ')
            contracted.insert(line.substr(2, line.find(':') - 2));
    }
    EXPECT_EQ(documented, contracted);
    cJSON* required = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(schemas, "ApiError"), "required");
    // The two lines below index into this array, so the test must stop here if it is not one. They
    // also fix the order: "ok" first, then "error".
    ASSERT_TRUE(cJSON_IsArray(required));
    EXPECT_STREQ(cJSON_GetArrayItem(required, 0)->valuestring, "ok");
    EXPECT_STREQ(cJSON_GetArrayItem(required, 1)->valuestring, "error");
    cJSON_Delete(doc);
}

TEST(SurfaceDocuments, CommandReferenceAgreesWithTheOpenApiOperations) {
    const std::string help = read_file_text(at("docs/surface/cli-help.md"));
    cJSON* doc = cJSON_Parse(read_file_text(at("docs/surface/openapi.json")).c_str());
    ASSERT_NE(doc, nullptr);
    std::map<std::string, std::pair<std::string, std::string>>
        by_id;  // operationId -> summary, scope
    cJSON* path = nullptr;
    cJSON_ArrayForEach(path, cJSON_GetObjectItemCaseSensitive(doc, "paths")) {
        cJSON* op = nullptr;
        cJSON_ArrayForEach(op, path) {
            // The values are copied into strings, which is why the document can be freed before
            // the table rows are compared.
            by_id[cJSON_GetObjectItemCaseSensitive(op, "operationId")->valuestring] = {
                cJSON_GetObjectItemCaseSensitive(op, "summary")->valuestring,
                cJSON_GetObjectItemCaseSensitive(op, "x-scope")->valuestring};
        }
    }
    cJSON_Delete(doc);

    std::map<std::string, int> rows;
    std::string section;
    // Matches rows of the form | `command` | summary | text | `scope` |. Heading and separator
    // rows have no backticks in the first cell and so do not match. The third column is captured
    // but not compared.
    static const std::regex row(R"(^\| `([a-z-]+)` \| (.+) \| (.+) \| `([^`]+)` \|$)");
    for (const auto& line : lines_of(help)) {
        // Remembers the latest second-level heading, so "## meta" makes "meta" the key under which
        // the following rows are counted.
        if (line.rfind("## ", 0) == 0) section = line.substr(3);
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        // Counted before the exceptions below are skipped, so "completion" and "serve" are part of
        // the totals although they are not looked up among the operations.
        ++rows[section];
        auto it = by_id.find(m[1]);
        if (m[1] == "completion" || m[1] == "serve") continue;
        // Must stop the test, since the next line dereferences the iterator.
        ASSERT_NE(it, by_id.end()) << m[1];
        EXPECT_EQ(it->second.first, m[2].str()) << m[1];
        EXPECT_EQ(it->second.second, m[4].str()) << m[1];
    }
    // These totals also guard the loop itself: if the row format changed and the pattern stopped
    // matching, nothing would be compared and the counts would drop to zero.
    EXPECT_EQ(rows["meta"], 2);
    EXPECT_EQ(rows["consumer"], 9);
    EXPECT_EQ(rows["advanced"], 11);
    // A result of 0 means the text begins with this header. The three escaped bytes are the UTF-8
    // form of a long dash.
    EXPECT_EQ(help.rfind("# quillmesh CLI reference\n\n_Generated from "
                         "docs/compatibility/cli-contract.yaml \xE2\x80\x94 do not "
                         "hand-edit._\n",
                         0),
              0u);
}

}  // namespace quillmesh::datatree_test
