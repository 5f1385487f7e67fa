/*
 * Builds and drives real git repositories by running the git program as a child process. Every
 * command passes through one runner, which supplies the identity and reports a non-zero exit as a
 * test failure. A repository is only a path and an environment, so nothing is cached and each
 * question is put to git again.
 */
#include "git_repo.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/process/child.h"

namespace quillmesh::testing {

namespace {

RunOutput run_git(const std::string& cwd, const std::map<std::string, std::string>& env,
                  const std::vector<std::string>& args) {
    RunSpec spec;
    // These settings come before the caller's arguments because git takes -c only ahead of the
    // subcommand. The failure message below leaves them out.
    spec.args = {"-c", "user.name=Quillmesh Test", "-c", "user.email=test@example.invalid",
                 "-c", "commit.gpgsign=false"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.env = env;
    spec.cwd = cwd;
    RunOutput out = run_program(platform::process::find_program("git"), spec);
    std::string line = "git";
    for (const auto& a : args) line += " " + a;
    EXPECT_EQ(out.code, 0) << line << " in " << cwd << "\n" << out.out << out.err;
    return out;
}

std::string strip_newline(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace

RunOutput GitRepo::git(const std::vector<std::string>& args) const {
    return run_git(path, env, args);
}

std::string GitRepo::commit(const std::string& message,
                            const std::map<std::string, std::string>& files) const {
    for (const auto& [rel, text] : files) {
        std::string full = path + "/" + rel;
        // Creates the parent folders first, as an ofstream does not: "a/b.txt" needs <path>/a.
        make_dirs(full.substr(0, full.rfind('/')));
        std::ofstream(full, std::ios::binary) << text;
    }
    git({"add", "-A"});
    // --allow-empty lets a commit without file changes succeed, such as commit("first") with no
    // files.
    git({"commit", "-q", "--allow-empty", "-m", message});
    return head();
}

std::string GitRepo::head() const {
    return strip_newline(git({"rev-parse", "HEAD"}).out);
}

GitRepo GitRepo::add_worktree(const std::string& worktree_path, const std::string& branch) const {
    git({"worktree", "add", "-q", "-b", branch, worktree_path});
    return GitRepo{worktree_path, env};
}

GitRepo make_git_repo(const std::string& path, const std::map<std::string, std::string>& env,
                      const std::vector<std::string>& commits) {
    make_dirs(path);
    GitRepo repo{path, env};
    repo.git({"init", "-q", "-b", "main"});
    // Files are numbered from 1, so {"a", "b"} gives file1.txt and file2.txt, and each commit adds
    // a new file.
    for (size_t i = 0; i < commits.size(); ++i)
        repo.commit(commits[i], {{"file" + std::to_string(i + 1) + ".txt", commits[i] + "\n"}});
    return repo;
}

GitRepo make_bare_repo(const std::string& path, const std::map<std::string, std::string>& env,
                       const GitRepo* source) {
    // Git runs from the parent because the repository's own directory need not exist yet.
    std::string parent = path.substr(0, path.rfind('/'));
    make_dirs(parent);
    if (source)
        run_git(parent, env, {"clone", "-q", "--bare", "--", source->path, path});
    else
        run_git(parent, env, {"init", "-q", "--bare", "-b", "main", "--", path});
    return GitRepo{path, env};
}

}  // namespace quillmesh::testing
