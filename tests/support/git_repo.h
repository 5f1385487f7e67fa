// Git repositories for tests. A hermetic HOME has no git identity, so every command carries
// one on its command line and works under hermetic_env.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace quillmesh::testing {

struct GitRepo {
    std::string path;
    // The whole environment git runs under (usually hermetic_env's).
    std::map<std::string, std::string> env;

    // Runs git in the repository; a non-zero exit fails the current test.
    RunOutput git(const std::vector<std::string>& args) const;
    // Writes the files (paths relative to the work tree), stages everything and commits;
    // returns the new HEAD id.
    std::string commit(const std::string& message,
                       const std::map<std::string, std::string>& files = {}) const;
    // HEAD's full commit id.
    std::string head() const;
    // A linked worktree at `worktree_path` on a new branch taken from HEAD.
    GitRepo add_worktree(const std::string& worktree_path, const std::string& branch) const;
};

// A repository on branch "main" at `path` (made when missing) with one commit per message,
// each adding a file.
GitRepo make_git_repo(const std::string& path, const std::map<std::string, std::string>& env,
                      const std::vector<std::string>& commits = {"initial"});
// A bare repository at `path`: a clone of `source` when given, else empty.
GitRepo make_bare_repo(const std::string& path, const std::map<std::string, std::string>& env,
                       const GitRepo* source = nullptr);

}  // namespace quillmesh::testing
