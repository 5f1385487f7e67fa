// Every write step of every row failed in turn. A clean run, traced, gives the write-side
// calls each process makes below the sandbox; then each of them (a sample of a bulk writer's)
// is failed with strace's fault injection (`-e inject=CALL:error=ERRNO:when=K`, which also sees
// calls made through syscall()), and the row must either fail saying what failed or name it
// as a step it could pass over; no file may be left empty or cut short under its final name;
// and the row run again must leave no temporary file behind. What breaks that is a finding;
// known_failing_steps.txt lists those still expected.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "link_planter.h"
#include "scenario_table.h"
#include "server_runner.h"
#include "strace_lines.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quillmesh::testing;
using namespace quillmesh::testing::scenarios;

namespace {

// The kinds of step, each failed with one errno: the calls that create, write, flush, move,
// remove or link.
struct StepKind {
    const char* call;
    int error;
    const char* error_name;
};
constexpr StepKind kKinds[] = {
    {"openat", ENOSPC, "ENOSPC"},    {"openat2", ENOSPC, "ENOSPC"},
    {"write", ENOSPC, "ENOSPC"},     {"writev", ENOSPC, "ENOSPC"},
    {"pwrite64", ENOSPC, "ENOSPC"},  {"fsync", EIO, "EIO"},
    {"fdatasync", EIO, "EIO"},       {"rename", ENOSPC, "ENOSPC"},
    {"renameat", ENOSPC, "ENOSPC"},  {"renameat2", ENOSPC, "ENOSPC"},
    {"unlink", EIO, "EIO"},          {"unlinkat", EIO, "EIO"},
    {"rmdir", EIO, "EIO"},           {"mkdir", ENOSPC, "ENOSPC"},
    {"mkdirat", ENOSPC, "ENOSPC"},   {"symlink", ENOSPC, "ENOSPC"},
    {"symlinkat", ENOSPC, "ENOSPC"}, {"linkat", ENOSPC, "ENOSPC"},
    {"ftruncate", EIO, "EIO"},
};

const StepKind* kind_of(const std::string& call) {
    for (const auto& k : kKinds)
        if (call == k.call) return &k;
    return nullptr;
}

// At most this many steps of one kind per row: the first few, the last and some between.
constexpr size_t kStepsPerKind = 4;

const std::vector<Scenario>& rows() {
    return quillmesh::testing::scenarios::scenarios();
}

// A write-side call of one process in the clean run.
struct Step {
    std::string call;
    size_t index = 0;  // its place among that process's calls of the same name, from 1
    std::string path;  // what it touched (for the report)
    bool output = false;
};

bool below(const std::string& path, const std::string& dir) {
    return path == dir || path.starts_with(dir + "/");
}

// Whether the call changes a file: an open for writing or creating, or any other kind.
bool write_side(const strace::Call& c) {
    if (c.name == "openat") return c.args.size() > 2 && strace::opens_for_writing(c.args[2]);
    if (c.name == "openat2") return c.args.size() > 2 && strace::opens_for_writing(c.args[2]);
    return true;
}

// The paths a call names, its descriptors' included.
std::vector<std::string> touched(const strace::Call& c, const std::string& cwd) {
    std::vector<std::string> out;
    std::string dir;
    // What a write sends is data, not a name.
    const bool data = c.name == "write" || c.name == "writev" || c.name == "pwrite64";
    for (const auto& a : c.args) {
        if (data && !strace::fd_path(a).empty()) {
            out.push_back(strace::fd_path(a));
            break;
        }
        if (data) continue;
        if (const auto p = strace::fd_path(a); !p.empty()) {
            out.push_back(p);
            dir = p;
        } else if (const auto s = strace::string_arg(a); !s.empty()) {
            out.push_back(s.front() == '/' ? s : (dir.empty() ? cwd : dir) + "/" + s);
        }
    }
    return out;
}

// The steps of the clean run below the sandbox, per kind, in each process's order.
std::map<std::string, std::vector<Step>> steps_of(const std::string& trace_dir, const Sandbox& s) {
    std::map<std::string, std::vector<Step>> out;
    std::set<std::pair<std::string, size_t>> seen;
    for (const auto& e : fs::directory_iterator(trace_dir)) {
        std::ifstream in(e.path());
        std::map<std::string, size_t> count;
        std::string line;
        while (std::getline(in, line)) {
            const auto c = strace::parse_line(line);
            if (!c || !kind_of(c->name)) continue;
            const size_t index = ++count[c->name];
            // A call that failed in the clean run (a folder made that stood already) is no
            // step that could fail instead.
            if (!write_side(*c) || !strace::succeeded(*c)) continue;
            std::string hit;
            for (const auto& p : touched(*c, s.ws))
                if (below(p, s.top) && !below(p, s.outside)) hit = p;
            if (hit.empty()) continue;
            // Writes into a git repository's own folder are git's.
            if (hit.find("/.git/") != std::string::npos || hit.ends_with("/.git")) continue;
            if (!seen.insert({c->name, index}).second) continue;
            out[c->name].push_back(Step{c->name, index, hit});
        }
    }
    for (auto& [call, list] : out) {
        std::sort(list.begin(), list.end(),
                  [](const Step& a, const Step& b) { return a.index < b.index; });
        if (list.size() <= kStepsPerKind) continue;
        std::vector<Step> sample(list.begin(), list.begin() + kStepsPerKind - 1);
        sample.push_back(list.back());
        list = sample;
    }
    return out;
}

// The regular files below the row's roots (git's own folders left out), by path.
std::map<std::string, std::string> files_below(const Sandbox& s, const Scenario& row) {
    std::map<std::string, std::string> out;
    (void)row;
    const std::set<std::string> roots = {s.ws, s.home, s.project, s.checkout};
    for (const auto& root : roots) {
        if (root.empty() || !fs::is_directory(root)) continue;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->path().filename() == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_symlink() || !it->is_regular_file()) continue;
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            out[it->path().string()] = ss.str();
        }
    }
    return out;
}

const std::regex& temporary_name() {
    static const std::regex re(R"((\.tmp[.-][0-9]+[.-])|(\.(staging|previous)\.[0-9]+$))");
    return re;
}

std::vector<std::string> temporaries(const Sandbox& s) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(s.top, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string p = it->path().string();
        if (below(p, s.outside)) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (std::regex_search(it->path().filename().string(), temporary_name())) out.push_back(p);
    }
    return out;
}

bool succeeded(const Scenario& row, const RunResult& r) {
    const bool code_ok =
        std::find(row.ok_codes.begin(), row.ok_codes.end(), r.code) != row.ok_codes.end();
    if (!code_ok) return false;
    // A JSON answer that says it failed has failed, whatever its status.
    static const std::regex not_ok(R"re("ok"\s*:\s*false)re");
    return !std::regex_search(r.out, not_ok);
}

// What the output says of the failed step: its error text, or the path's name.
bool names_failure(const RunResult& r, const Step& step, const StepKind& kind) {
    const std::string text = r.out + "\n" + r.err;
    if (text.find(std::strerror(kind.error)) != std::string::npos) return true;
    const std::string leaf = fs::path(step.path).filename().string();
    if (leaf.size() > 2 && text.find(leaf) != std::string::npos) return true;
    const std::string parent = fs::path(step.path).parent_path().filename().string();
    return parent.size() > 2 && text.find(parent) != std::string::npos;
}

// What the injected run left under final names, against the files before the run and after
// a clean one.
std::vector<std::string> damaged(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& clean,
                                 const std::map<std::string, std::string>& after) {
    std::vector<std::string> out;
    for (const auto& [path, text] : after) {
        if (std::regex_search(fs::path(path).filename().string(), temporary_name())) continue;
        const auto b = before.find(path);
        const auto c = clean.find(path);
        if (b != before.end() && b->second == text) continue;
        if (c != clean.end() && c->second == text) continue;
        const bool was_full =
            (b != before.end() && !b->second.empty()) || (c != clean.end() && !c->second.empty());
        if (text.empty() && was_full) {
            out.push_back(path + " left empty");
            continue;
        }
        if (c != clean.end() && c->second.size() > text.size() && c->second.starts_with(text) &&
            (b == before.end() || text.size() > b->second.size())) {
            out.push_back(path + " cut short (" + std::to_string(text.size()) + " of " +
                          std::to_string(c->second.size()) + " bytes)");
            continue;
        }
        if (c != clean.end() && !text.empty() && c->second.ends_with('\n') && !text.ends_with('\n'))
            out.push_back(path + " ends in a partial line");
    }
    return out;
}

// The places the injected run's failed calls named (strace marks each "(INJECTED)"), folded;
// "" for a call that named nothing below the sandbox (a socket, a pipe, the terminal).
std::set<std::string> injected_places(const std::string& trace_dir, const Sandbox& s);

std::string fold_path(const Sandbox& s, const std::string& path) {
    for (const auto& [name, root] :
         std::vector<std::pair<std::string, std::string>>{{"ws", s.ws},
                                                          {"project", s.project},
                                                          {"out", s.checkout + "/plugins"},
                                                          {"checkout", s.checkout},
                                                          {"home", s.home},
                                                          {"data", s.data},
                                                          {"top", s.top}})
        if (below(path, root))
            return name + ":" + fold(path.size() > root.size() ? path.substr(root.size() + 1) : "");
    return path;
}

std::set<std::string> injected_places(const std::string& trace_dir, const Sandbox& s) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(trace_dir, ec)) {
        std::ifstream in(e.path());
        std::string line;
        while (std::getline(in, line)) {
            const auto c = strace::parse_line(line);
            if (!c || c->ret.find("(INJECTED)") == std::string::npos) continue;
            std::string hit;
            for (const auto& p : touched(*c, s.ws))
                if (below(p, s.top) && !below(p, s.outside)) hit = fold_path(s, p);
            out.insert(hit);
        }
    }
    return out;
}

std::set<std::string> known() {
    std::set<std::string> out;
    std::ifstream in(std::string(QUILLMESH_SOURCE_DIR) +
                     "/tests/unit/scenarios/known_failing_steps.txt");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line.front() != '#') out.insert(line);
    return out;
}

class FailingSteps : public ::testing::TestWithParam<size_t> {};

TEST_P(FailingSteps, EachFailedStepFailsTheRowOrIsNamed) {
    const Scenario& row = rows()[GetParam()];
    if (const auto why = tracing_unavailable(); !why.empty()) GTEST_SKIP() << why;

    RunMode count_mode;
    count_mode.strace_args = {"-e", std::string("trace=") + strace::kStepCalls};
    count_mode.detach_programs = row.kind == RowKind::Command;
    count_mode.attach = row.kind == RowKind::Route;
    Sandbox s = fresh_sandbox(row);
    const auto before = files_below(s, row);
    const RunResult clean_run = run_row(row, s, count_mode);
    // A row may end refused on this fixture (ok_codes says so): its clean run is then that.
    ASSERT_TRUE(std::find(row.ok_codes.begin(), row.ok_codes.end(), clean_run.code) !=
                row.ok_codes.end())
        << row.name << ": the clean run ended with " << clean_run.code << "\n"
        << clean_run.out << clean_run.err;
    const auto clean = files_below(s, row);
    const auto steps = steps_of(clean_run.trace_dir, s);
    if (std::getenv("QMX_FAILING_STEPS_KEEP")) {
        const std::string kept =
            std::string(std::getenv("QMX_FAILING_STEPS_KEEP")) + "/" + std::to_string(GetParam());
        fs::remove_all(kept);
        fs::copy(clean_run.trace_dir, kept, fs::copy_options::recursive);
    }

    std::vector<std::string> keys, lines;
    size_t runs = 0;
    std::set<std::string> missed;  // steps whose failure never landed where it was meant
    const auto started = std::chrono::steady_clock::now();
    for (const auto& [call, list] : steps) {
        const StepKind& kind = *kind_of(call);
        for (const auto& step : list) {
            Sandbox f = fresh_sandbox(row);
            RunMode inject;
            inject.strace_args = {"-e", std::string("trace=") + call, "-e",
                                  "inject=" + call + ":error=" + kind.error_name +
                                      ":when=" + std::to_string(step.index)};
            inject.detach_programs = count_mode.detach_programs;
            inject.attach = count_mode.attach;
            // strace counts the k-th call of a kind per thread: in a server the k-th call of
            // another thread fails as well (the accepting loop's write that wakes a worker),
            // so a run whose failed calls landed elsewhere too tested nothing and is run again.
            const std::string want = fold_path(f, step.path);
            RunResult r;
            bool landed = false;
            for (int attempt = 0; attempt < 2 && !landed; ++attempt) {
                if (attempt > 0) f = fresh_sandbox(row);
                r = run_row(row, f, inject);
                ++runs;
                const auto hit = injected_places(r.trace_dir, f);
                landed = hit.count(want) && (hit.size() == 1 || row.kind != RowKind::Route);
            }
            if (!landed) {
                missed.insert(row.name + " | " + call + ":" + want);
                continue;
            }
            const auto after = files_below(f, row);
            std::vector<std::string> what;
            if (r.code >= 128 && r.code < 160)
                what.push_back("ended by signal " + std::to_string(r.code - 128));
            if (succeeded(row, r) && !names_failure(r, step, kind))
                what.push_back("reported success and named nothing");
            else if (!succeeded(row, r) && !names_failure(r, step, kind))
                what.push_back("failed without naming the step");
            for (const auto& d : damaged(before, clean, after)) what.push_back(d);
            // The next run of the row settles what a dead or failed writer left.
            run_row(row, f, RunMode{});
            for (const auto& t : temporaries(f)) what.push_back("temporary left: " + t);
            if (what.empty()) continue;
            const std::string where = call + ":" + fold_path(f, step.path);
            const std::string key = row.name + " | " + where;
            keys.push_back(key);
            std::string line = key + ":";
            for (const auto& w : what) line += " " + w + ";";
            lines.push_back(line + " [exit " + std::to_string(r.code) + "] " +
                            (r.err.empty() ? r.out : r.err).substr(0, 300));
        }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[failing-steps] %s: %zu runs, %zu steps never hit, %.1fs\n", row.name.c_str(),
                runs, missed.size(), secs);
    for (const auto& m : missed) std::printf("[failing-steps]   never hit: %s\n", m.c_str());
    const auto listed = known();
    for (size_t i = 0; i < keys.size(); ++i)
        if (!listed.count(keys[i])) ADD_FAILURE() << "finding: " << lines[i];
    for (const auto& k : listed)
        // A route's work runs on the server's threads and jobs, so whether a listed step fails
        // it again depends on timing: only a command's listed step must still occur.
        if (row.kind == RowKind::Command && k.starts_with(row.name + " | ") && !missed.count(k) &&
            std::find(keys.begin(), keys.end(), k) == keys.end())
            ADD_FAILURE() << "listed in known_failing_steps.txt but no longer found: " << k;
}

std::vector<size_t> row_indices() {
    std::vector<size_t> out;
    // A row that is not run (it blocks) is in the table for its command only.
    for (size_t i = 0; i < rows().size(); ++i)
        if (rows()[i].not_run.empty()) out.push_back(i);
    return out;
}

std::string row_test_name(const ::testing::TestParamInfo<size_t>& info) {
    return test_name(rows()[info.param].name);
}

INSTANTIATE_TEST_SUITE_P(Rows, FailingSteps, ::testing::ValuesIn(row_indices()), row_test_name);

}  // namespace
