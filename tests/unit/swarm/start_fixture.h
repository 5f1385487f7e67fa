// A workspace for swarm start: PATH holds only its own bin directory, so no multiplexer or
// agent is found unless a test puts a fake one there, and "auto" means headless.
#pragma once

#include <string>
#include <vector>

#include "core/swarm/verbs/start.h"
#include "platform/json/json_value.h"
#include "swarm_workspace_fixture.h"

namespace quillmesh::testing {

struct StartWorkspace : SwarmWorkspace {
    std::string bin = t("bin");
    StartWorkspace() {
        make_dirs(bin);
        env.set("PATH", bin);
    }
    SwarmReport start(SwarmOptions o, const std::string& workspace = "") const {
        o.subcommand = "start";
        return core::swarm::swarm_start(workspace.empty() ? t.path() : workspace, o);
    }
    bool wrote_anything() const { return path_exists(t(".quillmesh")); }

    // The kinds of the run's trace lines, in order, each with its detail after "=".
    std::vector<std::string> trace(const std::string& id) const {
        std::vector<std::string> out;
        const std::string text = read_file(dir(id) + "/trace.jsonl");
        size_t begin = 0;
        for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
            auto line = platform::json::parse(text.substr(begin, end - begin));
            if (!line) {
                out.push_back("unreadable");
                continue;
            }
            out.push_back(line->find("kind")->text + "=" + line->find("detail")->text);
        }
        return out;
    }
};

}  // namespace quillmesh::testing
