/*
 * Gives tests throwaway directory trees, scripts that stand in for programs, and child processes
 * whose environment and streams the caller controls. The usual path runs from a temporary tree
 * through hermetic_env, which lays a home and a temporary directory inside it, to run_quillmesh,
 * which settles the variables and hands over to run_program. That call blocks until the child's
 * output ends and it is reaped, whereas start_quillmesh returns at once and leaves reaping to the
 * caller. The tree readers then turn what is on disk into values that compare directly.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace quillmesh::testing {

namespace fs = std::filesystem;

TempDir::TempDir()
    : TempDir([] {
          // An empty TMPDIR counts as unset, so both fall back to /tmp.
          const char* base = std::getenv("TMPDIR");
          return std::string(base && *base ? base : "/tmp");
      }()) {}

TempDir::TempDir(const std::string& base) {
    std::string tmpl = base + "/qmx-test-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable, NUL-terminated copy; the
    // real name is read back from that buffer, not from the template.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& rel, const std::string& content) const {
    std::string full = path_ + "/" + rel;
    fs::create_directories(fs::path(full).parent_path());
    std::ofstream f(full, std::ios::binary | std::ios::trunc);
    f << content;
    return full;
}

// A file that cannot be opened reads as "", the same as an empty one; fake_gh_call relies on this
// for a call that never happened.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool path_exists(const std::string& path) {
    // lstat looks at the entry itself, so a dangling link still exists here.
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void make_dirs(const std::string& path) {
    fs::create_directories(path);
}

void write_script(const std::string& path, const std::string& body) {
    fs::create_directories(fs::path(path).parent_path());
    {
        // The inner scope closes the stream before the script can be run: its text is flushed by
        // then, and Linux refuses to execute a file that is still open for writing.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << "#!/bin/sh\n" << body;
    }
    chmod(path.c_str(), 0755);
}

// The call number is the count of entries already in `calls_dir`: 0 for the first call, 1 for the
// second. The directory must therefore exist beforehand and hold nothing else. Both paths land
// inside single quotes in the script, so they may not contain one.
void write_fake_gh(const std::string& path, const std::string& calls_dir, const std::string& then) {
    // A loop run reads gh's built-in commands from `gh help` at its start: the answer is gh
    // 2.23's own, and it is no call of the agent's.
    write_script(path,
                 "if [ \"$#\" = 1 ] && [ \"$1\" = help ]; then /bin/cat '" QUILLMESH_FIXTURES
                 "/gh/help-2.23.txt'; exit 0; fi\n"
                 "n=$(/bin/ls '" +
                     calls_dir +
                     "' | /usr/bin/wc -l)\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                     calls_dir + "'/call-$n\n" + then);
}

std::vector<std::string> fake_gh_call(const std::string& calls_dir, int n) {
    const std::string raw = read_file(calls_dir + "/call-" + std::to_string(n));
    std::vector<std::string> args;
    // Each argument ends in a NUL, the last included, and the loop depends on that. "pr\0list\0"
    // gives "pr" from 0 to 2, then "list" from 3 to 7, and start becomes 8, the size. Two NULs in
    // a row yield an empty argument.
    for (std::size_t start = 0; start < raw.size();) {
        const auto nul = raw.find('\0', start);
        args.push_back(raw.substr(start, nul - start));
        start = nul + 1;
    }
    return args;
}

int start_quillmesh(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& cwd) {
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // Pointers are taken only once env_strings is complete, since a later push_back could move the
    // strings they point into.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{QUILLMESH_BIN};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    // The argument and environment arrays are built before the fork, leaving the child only system
    // calls; the test process may have other threads, whose locks would stay held in the child.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // 126 means the directory could not be entered, 127 that the program could not be
        // executed. The caller sees either only when it reaps the process.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

RunOutput run_program(const std::string& program, const RunSpec& spec) {
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) || pipe(err_pipe) || pipe(in_pipe)) throw std::runtime_error("pipe failed");

    std::vector<std::string> env_strings;
    if (spec.env) {
        for (const auto& [k, v] : *spec.env) env_strings.push_back(k + "=" + v);
    }
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // After dup2 the originals must go: a child that kept the write end of its own input pipe
        // would never see end of input.
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]})
            close(fd);
        if (!spec.cwd.empty() && chdir(spec.cwd.c_str()) != 0) _exit(126);
        // No map means the test's own environment; an empty map means no variables at all.
        execve(program.c_str(), argv.data(), spec.env ? envp.data() : environ);
        _exit(127);
    }
    // While the parent held these write ends, its reads would never reach end of file and the loop
    // below would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(in_pipe[0]);

    RunOutput r;
    size_t in_off = 0;
    int in_fd = in_pipe[1];
    if (spec.stdin.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // poll promises room for some bytes, not for all. A blocking write of a long input could
        // stall here while the child waits for its output to be drained.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    // Ends when both outputs reach end of file, not when the child exits: a descendant that
    // inherited them keeps the loop going.
    while (out_open || err_open) {
        std::vector<pollfd> fds;
        if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
        if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
        if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (auto& p : fds) {
            // Any event counts, not just POLLIN, because a closed pipe may report only POLLHUP;
            // the read then returns 0 and retires it.
            if (!p.revents) continue;
            if (p.fd == in_fd) {
                // A write may be partial: if 65536 of 100000 bytes are taken, the next round
                // resumes at offset 65536.
                ssize_t n = write(in_fd, spec.stdin.data() + in_off, spec.stdin.size() - in_off);
                if (n > 0) in_off += n;
                if (n < 0 || in_off >= spec.stdin.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            ssize_t n = read(p.fd, buf, sizeof buf);
            if (n <= 0) {
                if (p.fd == out_pipe[0])
                    out_open = false;
                else
                    err_open = false;
                continue;
            }
            (p.fd == out_pipe[0] ? r.out : r.err).append(buf, n);
        }
    }
    if (in_fd >= 0) close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Shell convention: exit 3 gives 3, death by SIGKILL (9) gives 137.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::map<std::string, std::string> hermetic_env(const std::string& home_root) {
    std::map<std::string, std::string> env;
    env["HOME"] = home_root + "/home";
    env["XDG_DATA_HOME"] = home_root + "/home/.local/share";
    env["XDG_CONFIG_HOME"] = home_root + "/home/.config";
    env["XDG_CACHE_HOME"] = home_root + "/home/.cache";
    env["TMPDIR"] = home_root + "/tmp";
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["LANG"] = "C.UTF-8";
    // Release downloads go to a closed loopback port unless a test serves them itself:
    // no test may reach beyond this machine.
    env["QUILLMESH_RELEASE_BASE_URL"] = "http://127.0.0.1:9/quillmesh";
    fs::create_directories(env["HOME"]);
    fs::create_directories(env["TMPDIR"]);
    return env;
}

RunOutput run_quillmesh(const std::vector<std::string>& args,
                        std::optional<std::map<std::string, std::string>> env,
                        const std::string& cwd) {
    RunSpec spec;
    spec.args = args;
    spec.cwd = cwd;
    // A given map is passed on unchanged, QUILLMESH_* variables included; only the inherited
    // environment is filtered.
    if (env) {
        spec.env = std::move(env);
    } else {
        // Default: the test's own environment minus every QUILLMESH_* variable.
        std::map<std::string, std::string> inherited;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            // Splits at the first '=', so a value may contain more of them: "A=b=c" becomes A and
            // "b=c".
            auto eq = kv.find('=');
            if (eq == std::string::npos) continue;
            std::string k = kv.substr(0, eq);
            if (k.rfind("QUILLMESH_", 0) == 0) continue;
            inherited[k] = kv.substr(eq + 1);
        }
        spec.env = std::move(inherited);
    }
    return run_program(QUILLMESH_BIN, spec);
}

std::vector<std::string> tree_files(const std::string& root) {
    std::vector<std::string> out;
    if (!std::filesystem::is_directory(root)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), root).string());
    // Directory iteration has no defined order, so sorting is what makes two listings comparable.
    std::sort(out.begin(), out.end());
    return out;
}

std::map<std::string, std::string> tree_contents(const std::string& root) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::is_directory(root)) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const auto rel = std::filesystem::relative(e.path(), root).generic_string();
        // The link test comes first because the other two follow links: a link to a directory
        // would otherwise show as "<dir>".
        out[rel] = e.is_symlink()        ? "<link>"
                   : e.is_directory()    ? "<dir>"
                   : e.is_regular_file() ? read_file(e.path().string())
                                         : "<special>";
    }
    return out;
}

}  // namespace quillmesh::testing
