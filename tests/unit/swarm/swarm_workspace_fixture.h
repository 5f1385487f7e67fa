// A workspace in a private temporary tree with hand-built swarm runs, for the run verbs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/swarm/store/approvals.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/swarm.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::testing {

using core::swarm::run_swarm;
using core::swarm::swarm_run_dir;
using core::swarm::SwarmGate;
using core::swarm::SwarmOptions;
using core::swarm::SwarmReport;
using core::swarm::write_swarm_approvals;

struct SwarmWorkspace {
    // Declared before env so that it is destroyed after it; the environment points into this tree.
    TempDir t;
    EnvGuard env;
    SwarmWorkspace() { env.sandbox_home(t("home")); }

    // The path is relative to the workspace, for t() and t.write(); dir() gives the form that the
    // store functions take.
    std::string rel(const std::string& id, const std::string& file = "") const {
        return ".quillmesh/swarm/runs/" + id + (file.empty() ? "" : "/" + file);
    }
    std::string dir(const std::string& id) const { return swarm_run_dir(t.path(), id); }
    void write(const std::string& id, const std::string& file, const std::string& text) const {
        t.write(rel(id, file), text);
    }
    // Puts the JSON together as plain text and escapes nothing. The extra members go in before the
    // closing brace, so they must start with a comma, as in ,"backend":"tmux".
    void state(const std::string& id, const std::string& run_state, const std::string& extra = "",
               const std::string& recipe = "pair") const {
        write(id, "state.json",
              R"({"version":2,"run_id":")" + id + R"(","recipe":")" + recipe +
                  R"(","backend":"headless","runner":"skeleton","run_state":")" + run_state + "\"" +
                  extra + "}");
    }
    // A failed ASSERT here leaves only this helper; the calling test carries on with its failure
    // recorded.
    void gates(const std::string& id, const std::vector<SwarmGate>& g) const {
        ASSERT_TRUE(write_swarm_approvals(dir(id), g));
    }
    // The run's trace.jsonl; "" when there is none.
    std::string trace(const std::string& id) const {
        const std::string path = t(rel(id, "trace.jsonl"));
        return path_exists(path) ? read_file(path) : "";
    }
    // Takes the options by value, so setting the workspace doesn't change the caller's copy, which
    // can be used again with another workspace.
    SwarmReport run(SwarmOptions o) const {
        o.workspace = t.path();
        return run_swarm(o);
    }
    SwarmReport verb(const std::string& sub, const std::string& id, bool json = false) const {
        SwarmOptions o;
        o.subcommand = sub;
        o.run_id = id;
        o.json = json;
        return run(o);
    }
};

// Counts newlines, so a last line without one isn't counted: "a\nb" gives 1.
inline size_t count_lines(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
}

// Keeps the stored order and any duplicate ids.
inline std::vector<std::string> gate_ids(const std::vector<SwarmGate>& gates) {
    std::vector<std::string> ids;
    for (const auto& g : gates) ids.push_back(g.id);
    return ids;
}

}  // namespace quillmesh::testing
