// A swarm workspace that is a git repository, with real role worktrees made the way swarm
// start makes them, and a PATH directory for fake programs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/swarm/sessions/worktrees.h"
#include "git_repo.h"
#include "swarm_workspace_fixture.h"

namespace quillmesh::testing {

struct GitWorkspace : SwarmWorkspace {
    GitRepo repo = make_git_repo(t.path(), hermetic_env(t("git-env")));
    std::string bin = t("fake-bin");

    // A worktree of `role` under the run, on quillmesh-swarm/<id>/<role>.
    std::string worktree(const std::string& id, const std::string& role) const {
        auto made = core::swarm::swarm_create_worktree(repo.path, dir(id), role, id, "");
        EXPECT_TRUE(made) << made.message();
        return made ? made->path : "";
    }
    bool has_branch(const std::string& name) const {
        return !repo.git({"branch", "--list", name}).out.empty();
    }
    std::string worktree_list() const { return repo.git({"worktree", "list"}).out; }

    // Puts the fake-bin directory first on PATH, or makes it the whole PATH.
    void fake_path(bool alone = false) {
        make_dirs(bin);
        const char* old = std::getenv("PATH");
        env.set("PATH", alone || !old ? bin : bin + ":" + old);
    }
    // A fake program that appends "<name> <args>" to <bin>/calls.log, then runs `then`.
    void fake(const std::string& name, const std::string& then = "exit 0\n") const {
        write_script(bin + "/" + name,
                     "#!/bin/sh\necho \"" + name + " $*\" >> \"" + bin + "/calls.log\"\n" + then);
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        if (!path_exists(bin + "/calls.log")) return lines;
        std::string text = read_file(bin + "/calls.log");
        size_t start = 0;
        for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(text.substr(start, nl - start));
        return lines;
    }
};

}  // namespace quillmesh::testing
