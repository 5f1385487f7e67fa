// Helpers shared by the test suites: private temporary trees and a runner for the
// built executable with a controlled environment.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillmesh::testing {

// A fresh directory under the system temp dir, removed with everything in it on destruction.
struct TempDir {
    TempDir();
    // Under `base` instead: for a tree that must not inherit where TMPDIR lies.
    explicit TempDir(const std::string& base);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // Joins a relative path onto the directory.
    std::string operator()(const std::string& rel) const { return path_ + "/" + rel; }
    // Writes a file (creating parent directories) and returns its full path.
    std::string write(const std::string& rel, const std::string& content) const;

  private:
    std::string path_;
};

std::string read_file(const std::string& path);
bool path_exists(const std::string& path);
// Every file below root (anything but a directory), relative, sorted; empty when root is no
// directory. For before/after comparisons of whole trees.
std::vector<std::string> tree_files(const std::string& root);
// Every entry below root by its relative path: a file's bytes, "<dir>" for a directory, "<link>"
// for a link, "<special>" for anything else; empty when root is no directory. To show that a
// command changed nothing.
std::map<std::string, std::string> tree_contents(const std::string& root);
void make_dirs(const std::string& path);
// Writes an executable shell script (for fake programs on a test PATH).
void write_script(const std::string& path, const std::string& body);

// A fake gh for a test PATH: each call stores its arguments NUL-separated in a file of its
// own, <calls_dir>/call-<n> from 0, then runs `then` (more shell lines); `gh help` alone
// answers as gh 2.23 does and is not stored.
void write_fake_gh(const std::string& path, const std::string& calls_dir,
                   const std::string& then = "echo gh-ok\n");
// The arguments of call n of such a fake gh; empty when there was none.
std::vector<std::string> fake_gh_call(const std::string& calls_dir, int n);

struct RunOutput {
    std::string out;
    std::string err;
    int code = -1;
};

struct RunSpec {
    std::vector<std::string> args;  // without the program path
    // When set, the child sees exactly these variables (plus nothing else).
    std::optional<std::map<std::string, std::string>> env;
    std::string cwd;    // empty: inherit
    std::string stdin;  // fed to the child's standard input
};

// Runs any program with argv[0] = program.
RunOutput run_program(const std::string& program, const RunSpec& spec);
// Starts the built executable with `args` in the background, its streams on /dev/null, and
// returns its process id for the test to signal and reap.
int start_quillmesh(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& cwd);

// A hermetic environment for the executable: HOME, XDG dirs and TMPDIR inside `home_root`,
// PATH limited to the system directories, no QUILLMESH_* variables.
std::map<std::string, std::string> hermetic_env(const std::string& home_root);

// Runs the built quillmesh executable.
RunOutput run_quillmesh(const std::vector<std::string>& args,
                        std::optional<std::map<std::string, std::string>> env = std::nullopt,
                        const std::string& cwd = "");

}  // namespace quillmesh::testing
