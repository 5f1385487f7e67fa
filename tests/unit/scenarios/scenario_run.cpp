// Running a row: the command (or `serve` with one request) started under strace when asked,
// with openat2 taken away by a seccomp filter when asked.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "scenario_table.h"
#include "server/route_table.h"
#include "server_runner.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quillmesh::testing::scenarios {

namespace {

#ifndef SYS_openat2
#define SYS_openat2 437
#endif

// openat2 answers ENOSYS, as on a kernel without it; every other call passes.
bool deny_openat2() {
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])),
                              filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

struct Child {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
};

// Starts `argv` in `cwd` with exactly `env`, its output in two files, its input empty.
Child start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& cwd, const std::string& out_prefix, bool no_openat2) {
    Child c;
    c.out_path = out_prefix + ".out";
    c.err_path = out_prefix + ".err";
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);
    c.pid = ::fork();
    if (c.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int in = ::open("/dev/null", O_RDONLY);
        int out = ::open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0) ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        if (no_openat2 && !deny_openat2()) ::_exit(125);
        ::execve(args[0].c_str(), argp.data(), envp.data());
        ::_exit(127);
    }
    return c;
}

int wait_exit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::vector<std::string> traced(const RunMode& mode, const std::string& trace_dir,
                                std::vector<std::string> argv) {
    if (!mode.trace) return argv;
    fs::remove_all(trace_dir);
    fs::create_directories(trace_dir);
    // -ff: one file per process, so lines of two processes never interleave; -yy: every
    // descriptor with the path it stands for, which resolves the *at calls. The calls that
    // name a file, and those that change one through a descriptor; the filter in the kernel
    // keeps every other call from stopping the process.
    std::vector<std::string> out = {"/usr/bin/strace",
                                    "-ff",
                                    "-qq",
                                    "-yy",
                                    "--seccomp-bpf",
                                    "-o",
                                    trace_dir + "/t",
                                    "-e",
                                    "trace=%file,fchmod,fchown,ftruncate,fallocate"};
    out.push_back("--");
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

std::string request_bytes(const std::string& method, const std::string& target, int port,
                          const std::string& body) {
    std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
    if (!body.empty())
        r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    return r + "\r\n" + body;
}

// The step injector's environment for a run, its folder made empty; "" when not asked for.
std::string with_injector(const RunMode& mode, const Sandbox& s,
                          std::map<std::string, std::string>& env) {
    if (mode.injector.empty()) return "";
    const std::string dir = s.outside + "/steps";
    fs::remove_all(dir);
    fs::create_directories(dir);
    env["LD_PRELOAD"] = QUILLMESH_STEP_INJECTOR;
    env["QMX_STEPS_DIR"] = dir;
    env["QMX_STEPS_EXE"] = scenario_bin();
    for (const auto& [k, v] : mode.injector) env[k] = v;
    return dir;
}

void arm(const std::string& steps_dir) {
    if (!steps_dir.empty()) std::ofstream(steps_dir + "/armed").close();
}

bool reads_workspace_query(const std::string& handler) {
    for (const auto& decl : quillmesh::server::route_declarations())
        if (decl.handler == handler)
            return std::find(decl.query_members.begin(), decl.query_members.end(), "workspace") !=
                   decl.query_members.end();
    return false;
}

bool port_answers(int port) {
    int fd = connect_loopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

RunResult run_route(const Scenario& row, const Sandbox& s, const RunMode& mode) {
    // A run with a failure injected may leave the server unable to answer (a job whose log
    // cannot be written): it is given less time than a clean one.
    const bool injected = mode.injector.count("QMX_STEPS_FAIL") > 0;
    const auto answer_time = injected ? 15s : 120s;
    RunResult r;
    r.trace_dir = s.outside + "/trace";
    const std::string pidfile = s.outside + "/serve.pid";
    fs::remove(pidfile);
    auto env = s.env;
    for (const auto& [k, v] : row.env) env[k] = s.expand(v);
    r.steps_dir = with_injector(mode, s, env);
    int port = 0;
    Child c;
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = free_port();
        // The shell leaves its process id, which `exec` hands to the server: the server can
        // then be stopped by itself, while strace (its parent) ends with it.
        const std::string line = "echo $$ > '" + pidfile + "'; exec '" + scenario_bin() +
                                 "' serve --no-browser --port " + std::to_string(port);
        c = start(traced(mode, r.trace_dir, {"/bin/sh", "-c", line}), env, s.reached("ws"),
                  s.outside + "/serve", mode.no_openat2);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        bool up = false;
        // Up once our server says it listens and the port answers: a free port may be taken
        // by another process between the pick and the bind, and that one answers too.
        const std::string listening = "listening on http://127.0.0.1:" + std::to_string(port);
        while (std::chrono::steady_clock::now() < deadline) {
            if (port_answers(port) && read_file(c.err_path).find(listening) != std::string::npos) {
                up = true;
                break;
            }
            int status = 0;
            if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
                c.pid = -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (up) break;
        if (c.pid > 0) {
            ::kill(c.pid, SIGKILL);
            wait_exit(c.pid);
        }
        c.pid = -1;
    }
    if (c.pid < 0) {
        r.err = "serve did not start: " + read_file(s.outside + "/serve.err");
        return r;
    }
    r.out_path = c.out_path;
    r.err_path = c.err_path;
    // The status of a job once it is at `wanted`, or has ended, or the time is up.
    auto job_status = [&](const std::string& id, const std::string& wanted) {
        const auto deadline = std::chrono::steady_clock::now() + answer_time;
        std::string status;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto job = parse_reply(
                raw_exchange(port, request_bytes("GET", "/api/v1/jobs/" + id, port, ""), 10s));
            status = json_field(job.body, "status");
            // A job the server does not know (or cannot tell of) will not change.
            if (job.status != 200) break;
            if (status == wanted || status == "failed" || status == "completed" ||
                status == "canceled" || status == "rejected")
                break;
            std::this_thread::sleep_for(20ms);
        }
        return status;
    };
    // The row's first request is its fixture's last step: no step of it is failed.
    Sandbox asked = s;
    if (row.first) {
        const auto& first = *row.first;
        const auto reply = parse_reply(raw_exchange(
            port, request_bytes(first.method, s.expand(first.path), port, s.expand(first.body)),
            answer_time));
        std::string value = json_field(reply.body, first.member);
        if (value == "<absent>") value.clear();
        r.out = "first request: " + std::to_string(reply.status) + " " + reply.body + "\n";
        asked.vars[first.var] = value;
        if (first.until_running && !value.empty())
            r.out += "its job: " + job_status(value, "running") + "\n";
    }
    arm(r.steps_dir);
    std::string target = asked.expand(row.path);
    // The workspace goes in the query only where the route reads it there (any other query
    // member is refused); the others work in the server's own folder, the workspace too.
    if (reads_workspace_query(row.covers)) {
        target += (target.find('?') == std::string::npos ? "?" : "&");
        target += "workspace=" + s.reached("ws");
    }
    const auto reply = parse_reply(raw_exchange(
        port, request_bytes(row.method, target, port, asked.expand(row.body)), answer_time));
    r.code = reply.status;
    r.out += reply.body;
    // A route that started a job (or acted on one): its end, and its log, are part of the
    // answer.
    static const std::regex job_id(R"re("(job_[0-9][A-Za-z0-9_-]*)")re");
    std::smatch m;
    if (reply.status / 100 == 2 && std::regex_search(reply.body, m, job_id)) {
        const std::string id = m[1];
        const std::string status = job_status(id, row.job_end);
        const auto log = parse_reply(
            raw_exchange(port, request_bytes("GET", "/api/v1/jobs/" + id + "/log", port, ""), 10s));
        r.out += "\njob " + status + "\n" + log.body;
        // A job that did not end as the row's do is the route's failure.
        if (status != row.job_end) r.code = 500;
    }
    // An answer that says it failed is a failure whatever its status (the area routes answer
    // a refused verb with 200).
    if (r.code / 100 == 2 && reply.body.find("\"ok\":false") != std::string::npos) r.code = 500;
    pid_t serve = -1;
    try {
        serve = std::stoi(read_file(pidfile));
    } catch (...) {
    }
    if (serve > 0) ::kill(serve, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + (injected ? 3s : 10s);
    int status = 0;
    while (::waitpid(c.pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            if (serve > 0) ::kill(serve, SIGKILL);
            ::kill(c.pid, SIGKILL);
            wait_exit(c.pid);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    r.err = read_file(c.err_path);
    return r;
}

}  // namespace

RunResult run_row(const Scenario& row, const Sandbox& s, const RunMode& mode) {
    if (row.kind == RowKind::Route) return run_route(row, s, mode);
    RunResult r;
    r.trace_dir = s.outside + "/trace";
    std::vector<std::string> argv = {scenario_bin()};
    for (const auto& a : row.argv) argv.push_back(s.expand(a));
    auto env = s.env;
    for (const auto& [k, v] : row.env) env[k] = s.expand(v);
    r.steps_dir = with_injector(mode, s, env);
    arm(r.steps_dir);
    Child c = start(traced(mode, r.trace_dir, argv), env, s.reached("ws"), s.outside + "/run",
                    mode.no_openat2);
    r.out_path = c.out_path;
    r.err_path = c.err_path;
    r.code = wait_exit(c.pid);
    r.out = read_file(c.out_path);
    r.err = read_file(c.err_path);
    return r;
}

RunResult run_program_as_row(const std::vector<std::string>& argv, const Sandbox& s,
                             const RunMode& mode) {
    RunResult r;
    r.trace_dir = s.outside + "/trace";
    Child c = start(traced(mode, r.trace_dir, argv), s.env, s.reached("ws"), s.outside + "/run",
                    mode.no_openat2);
    r.code = wait_exit(c.pid);
    r.out = read_file(c.out_path);
    r.err = read_file(c.err_path);
    return r;
}

const std::string& scenario_bin() {
    static const std::string bin = [] {
        const char* other = std::getenv("QUILLMESH_SCENARIO_BIN");
        return std::string(other && *other ? other : QUILLMESH_BIN);
    }();
    return bin;
}

std::string tracing_unavailable() {
    static const std::string why = [] {
        if (!fs::exists("/usr/bin/strace")) return std::string("strace is not installed");
        TempDir t;
        Child c = start({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "/bin/true"}, {},
                        t.path(), t("probe"), false);
        const int code = wait_exit(c.pid);
        if (code == 0) return std::string();
        return "ptrace is not allowed here (strace: " + read_file(c.err_path) + ")";
    }();
    return why;
}

std::string attaching_unavailable(uid_t attacher_uid) {
    // Two children of this process: one waits, the other attaches to it. It is not the
    // other's parent, which is what Yama's ptrace_scope 1 refuses (a tracer's own children
    // are traced there still, so `strace -f /bin/true` passes where this does not).
    int ready[2], told[2];
    if (::pipe(ready) != 0)
        return std::string("no pipe for the ptrace probe: ") + std::strerror(errno);
    if (::pipe(told) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return std::string("no pipe for the ptrace probe: ") + std::strerror(errno);
    }
    const pid_t waiter = ::fork();
    if (waiter == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ready[0]);
        ::close(ready[1]);
        for (;;) ::pause();
    }
    const pid_t attacher = ::fork();
    if (attacher == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int err = 0;
        if (attacher_uid != ::getuid() && ::setuid(attacher_uid) != 0) err = errno;
        if (err == 0 && ::ptrace(PTRACE_SEIZE, waiter, nullptr, nullptr) != 0) err = errno;
        ssize_t n = ::write(told[1], &err, sizeof err);
        ::_exit(n == sizeof err ? 0 : 1);
    }
    ::close(ready[0]);
    ::close(ready[1]);
    ::close(told[1]);
    int err = -1;
    if (attacher < 0 || ::read(told[0], &err, sizeof err) != sizeof err) err = -1;
    ::close(told[0]);
    if (attacher > 0) wait_exit(attacher);
    if (waiter > 0) {
        ::kill(waiter, SIGKILL);
        wait_exit(waiter);
    }
    if (err == 0) return "";
    std::string why = "a process cannot attach to another that is not its child here (ptrace: " +
                      std::string(err < 0 ? "no answer from the probe" : std::strerror(err)) + ")";
    const std::string scope = read_file("/proc/sys/kernel/yama/ptrace_scope");
    if (!scope.empty()) why += ", Yama ptrace_scope " + scope.substr(0, scope.find('\n'));
    return why;
}

std::string route_tracing_unavailable() {
    static const std::string why = [] {
        if (auto no_strace = tracing_unavailable(); !no_strace.empty()) return no_strace;
        return attaching_unavailable(::getuid());
    }();
    return why;
}

}  // namespace quillmesh::testing::scenarios
