#include "core/swarm/sessions.h"

#include <gtest/gtest.h>

#include "process_guards.h"
#include "test_support.h"

using namespace quillmesh::core::swarm;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::TempDir;
using quillmesh::testing::write_script;

namespace {

TEST(SwarmSessions, NamesComeFromTheRunId) {
    EXPECT_EQ(swarm_tmux_socket_name("s20250102T030405Z"), "quillmesh-swarm-s20250102T030405Z");
    EXPECT_EQ(swarm_session_name("s20250102T030405Z"), "swarm-s20250102T030405Z");
}

TEST(SwarmSessions, HerdrWorkspaceIdIsFoundAfterTheRunsLabel) {
    TempDir t;
    EnvGuard env;
    env.set("PATH", t("bin"));
    EXPECT_EQ(herdr_resolve_workspace_id("s1"), "");  // no herdr at all

    struct Case {
        std::string listing;
        int code;
        std::string id;
    };
    const Case cases[] = {
        // The id after the label counts, not one listed before it.
        {R"([{"workspace_id":"w0","label":"other"},{"label":"swarm-s1","workspace_id":"w1"}])", 0,
         "w1"},
        {R"({"label":"swarm-s1","x":1}, {"workspace_id":"w9"})", 0, "w9"},
        // A longer run id with the same beginning is another run.
        {R"([{"label":"swarm-s10","workspace_id":"w2"}])", 0, ""},
        // Blanks around the colon are not what herdr writes.
        {R"([{"label": "swarm-s1", "workspace_id": "w3"}])", 0, ""},
        {R"([{"label":"swarm-s1"}])", 0, ""},
        {R"([{"label":"swarm-s1","workspace_id":"w4"}])", 3, ""},
    };
    for (const auto& c : cases) {
        // Only the script itself is on PATH: the shell's builtins print the listing.
        t.write("listing", c.listing + "\n");
        write_script(t("bin/herdr"), "[ \"$1 $2\" = 'workspace list' ] || exit 9\nwhile IFS= "
                                     "read -r l; do printf '%s\\n' \"$l\"; done < '" +
                                         t("listing") + "'\nexit " + std::to_string(c.code));
        EXPECT_EQ(herdr_resolve_workspace_id("s1"), c.id) << c.listing;
    }
}

}  // namespace
