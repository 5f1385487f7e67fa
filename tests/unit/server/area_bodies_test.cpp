// The request bodies of the area routes: each area's member table against the contract's
// body fields, and the swarm area's reading of its body into the swarm options.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/base/store.h"
#include "server/routes/dc/dc.h"
#include "server/routes/loops/loops.h"
#include "server/routes/mcp/mcp.h"
#include "server/routes/memory/memory.h"
#include "server/routes/plugin/plugin.h"
#include "server/routes/project/project.h"
#include "server/routes/skills/skills.h"
#include "server/routes/swarms/swarms.h"
#include "server/routes/workspace/workspace.h"
#include "test_support.h"

namespace quillmesh::server {
namespace {

// A member's kind as the contract spells it.
std::string kind_of(const MemberTarget& target) {
    struct Visit {
        std::string operator()(std::string*) const { return "string"; }
        std::string operator()(bool*) const { return "boolean"; }
        std::string operator()(std::int32_t*) const { return "integer"; }
        std::string operator()(std::vector<std::string>*) const { return "array_of_string"; }
        std::string operator()(TextMap*) const { return "map_of_string"; }
        std::string operator()(platform::json::Value*) const { return "object"; }
    };
    return std::visit(Visit{}, target);
}

// A property of the API document back in the contract's words (an enum is a string member).
std::string kind_of(const cJSON* property) {
    const std::string type = cJSON_GetObjectItemCaseSensitive(property, "type")->valuestring;
    if (type == "array") return "array_of_string";
    if (type == "object" && cJSON_GetObjectItemCaseSensitive(property, "additionalProperties"))
        return "map_of_string";
    return type;
}

std::map<std::string, std::string> kinds_of(const BodyMembers& members) {
    std::map<std::string, std::string> out;
    for (const auto& [key, target] : members)
        EXPECT_TRUE(out.emplace(std::string(key), kind_of(target)).second) << "twice: " << key;
    return out;
}

std::map<std::string, std::string> kinds_of(const cJSON* schema) {
    std::map<std::string, std::string> out;
    const cJSON* property = nullptr;
    cJSON_ArrayForEach(property, cJSON_GetObjectItemCaseSensitive(schema, "properties"))
        out.emplace(property->string, kind_of(property));
    return out;
}

// The members each area reads, by the path of its route in the API document.
std::map<std::string, BodyMembers> area_members() {
    static core::mcp::McpOptions mcp;
    static core::skills::SkillsOptions skills;
    static core::compile::PluginOptions plugin;
    static core::loop::LoopOptions loops;
    static core::devcompanion::DevcompanionOptions dc;
    static core::workspace::WorkspaceOptions workspace;
    static core::memory::MemoryOptions memory;
    static core::project::ProjectOptions project;
    static core::swarm::SwarmOptions swarms;
    return {{"/api/v1/mcp/{sub}", body_members(mcp)},
            {"/api/v1/skills/{sub}", body_members(skills)},
            {"/api/v1/plugin/{sub}", body_members(plugin)},
            {"/api/v1/loops/{sub}", body_members(loops)},
            {"/api/v1/dc/{sub}", body_members(dc)},
            {"/api/v1/workspace/{sub}", body_members(workspace)},
            {"/api/v1/memory/{sub}", body_members(memory)},
            {"/api/v1/project/{sub}", body_members(project)},
            {"/api/v1/swarms/{sub}", body_members(swarms)}};
}

// The document is generated from the contract (a test of its own keeps it so): every area's
// body fields, with their kinds, are the members its route reads, and no area is left out.
// Each body also declares `subcommand`, which no area reads: the path word names the verb.
TEST(AreaBodies, MembersAreTheContractsBodyFields) {
    const auto text = core::base::openapi_json();
    cJSON* doc = cJSON_ParseWithLength(text.data(), text.size());
    ASSERT_NE(doc, nullptr);
    const auto areas = area_members();
    std::size_t seen = 0;
    const cJSON* path = nullptr;
    cJSON_ArrayForEach(path, cJSON_GetObjectItemCaseSensitive(doc, "paths")) {
        const std::string name = path->string;
        if (!name.ends_with("/{sub}")) continue;
        SCOPED_TRACE(name);
        auto it = areas.find(name);
        ASSERT_NE(it, areas.end()) << "an area route without a member table";
        ++seen;
        const cJSON* schema = cJSON_GetObjectItemCaseSensitive(
            cJSON_GetObjectItemCaseSensitive(
                cJSON_GetObjectItemCaseSensitive(
                    cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(path, "post"),
                                                     "requestBody"),
                    "content"),
                "application/json"),
            "schema");
        ASSERT_NE(schema, nullptr);
        auto declared = kinds_of(schema);
        EXPECT_EQ(declared["subcommand"], "string");
        declared.erase("subcommand");
        EXPECT_EQ(kinds_of(it->second), declared);
    }
    EXPECT_EQ(seen, areas.size());

    // The three gate routes read one record; each schema lists all of it.
    SwarmGateReq gate;
    for (const char* name : {"SwarmGateReq", "SwarmApproveRequest", "SwarmRejectRequest"})
        EXPECT_EQ(kinds_of(body_members(gate)),
                  kinds_of(cJSON_GetObjectItemCaseSensitive(
                      cJSON_GetObjectItemCaseSensitive(
                          cJSON_GetObjectItemCaseSensitive(doc, "components"), "schemas"),
                      name)))
            << name;
    cJSON_Delete(doc);
}

// The swarm body fills the swarm options straight, from the body's defaults rather than the
// command line's, with its keys decoded and its maps merged.
TEST(AreaBodies, SwarmBodyReadsIntoTheSwarmOptions) {
    using Options = core::swarm::SwarmOptions;
    using Roles = std::map<std::string, std::string>;
    struct Case {
        std::string body;
        std::string refused;  // "" : read
        std::function<void(const Options&)> check = {};
    };
    const Case cases[] = {
        {"", "",
         [](const Options& o) {
             EXPECT_EQ(o.subcommand, "status");
             EXPECT_EQ(o.priority, 0);
             EXPECT_EQ(o.base_ref, "");
             EXPECT_TRUE(o.no_attach);
             EXPECT_FALSE(o.attach || o.json || o.launch_sessions);
         }},
        {R"({"t\u0061sk":"x","priority":"7","subcommand":"start"})", "",
         [](const Options& o) {
             EXPECT_EQ(o.task, "x");
             EXPECT_EQ(o.priority, 7);
             EXPECT_EQ(o.subcommand, "status");
         }},
        {R"({"role_models":{"a":"m"},"role_models":{"b":"n","\u0061":"o"}})", "",
         [](const Options& o) {
             EXPECT_EQ(o.role_models, (Roles{{"a", "o"}, {"b", "n"}}));
         }},
        {R"({"person_bindings":{"a":"p"},"person_bindings":null,"role_runners":{}})", "",
         [](const Options& o) {
             EXPECT_TRUE(o.person_bindings.empty());
             EXPECT_TRUE(o.role_runners.empty());
         }},
        {R"({"task":{ "k" : 1 },"reason":null})", "",
         [](const Options& o) {
             EXPECT_EQ(o.task, R"({ "k" : 1 })");
             EXPECT_EQ(o.reason, "");
         }},
        {R"({"role_models":{"a":1}})", "invalid JSON body"},
        {R"({"dry_run":"true"})", "invalid JSON body"},
        {R"({"priority":2.5})", "invalid JSON body"},
        // Unlike the other areas' bodies, a raw control byte inside a string is refused.
        {"{\"task\":\"a\x01\"}", "invalid JSON body"},
        {"[]", "request body must be a JSON object"},
        {R"({"priority":-1})", "invalid priority"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto built = build_swarms_options("status", c.body);
        ASSERT_EQ(built.ok(), c.refused.empty());
        if (!built.ok()) {
            EXPECT_EQ(built.error().status, 400);
            EXPECT_EQ(built.error().message, c.refused);
            continue;
        }
        if (c.check) c.check(*built);
    }
}

// A project's runs are acted on over HTTP only where the body names a registered project.
TEST(SwarmsBody, TheProjectMemberNamesARegisteredProjectOnly) {
    testing::TempDir t;
    const std::string ws = std::filesystem::canonical(t.path()).string() + "/ws";
    testing::make_dirs(ws + "/projects");
    testing::make_dirs(t("proj"));
    std::filesystem::create_directory_symlink(t("proj"), ws + "/projects/proj");
    std::filesystem::create_directory_symlink(t("proj"), ws + "/projects/stray");
    t.write("ws/projects.yaml", "projects:\n  - name: proj\n    path: " + t("proj") + "\n");
    auto body = [&](const std::string& project) {
        return R"({"workspace":")" + ws + R"(","project":")" + project + R"("})";
    };
    auto named = build_swarms_options("prune", body("proj"));
    ASSERT_TRUE(named.ok()) << named.error().message;
    EXPECT_EQ(named->workspace, ws + "/projects/proj");
    auto stray = build_swarms_options("prune", body("stray"));
    ASSERT_FALSE(stray.ok());
    EXPECT_EQ(stray.error().status, 404);
    EXPECT_EQ(stray.error().message, "project not found: stray");
    auto bad = build_swarms_options("prune", body("../proj"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "invalid project");
    auto own = build_swarms_options("prune", R"({"workspace":")" + ws + R"("})");
    ASSERT_TRUE(own.ok());
    EXPECT_EQ(own->workspace, ws);
}

}  // namespace
}  // namespace quillmesh::server
