// Every write step of every row failed in turn. A clean run, recorded by the step injector (a
// library preloaded into the executable's processes: tests/fixtures/step_injector), gives the
// calls that create, write, flush, move, remove or link a file below the sandbox, and the
// writes to standard output and error. Each kind of call on each place (ids, dates and
// temporary names folded), as often as the run makes it there, is then failed in a run of its
// own: the injector fails the n-th such call on a file of that place, whichever process or
// thread makes it. Of many alike places (a bulk output) a few stand for the rest.
//
// The judge of a run whose step failed: a run that fails must say so naming the file or the
// error; a run that succeeds passes only over a step its row declares best effort, with a
// warning that names the file and the error; what its output reports written must be as the
// clean run wrote it. A failed write to standard output must be named on standard error and,
// like one to standard error, leave the exit code as it was. No file may be left empty or cut
// short under its final name, and the row run again must leave no temporary behind. A step
// that could not be failed is a finding too. known_failing_steps.txt lists the findings still
// expected.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "link_planter.h"
#include "scenario_table.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace quillmesh::testing;
using namespace quillmesh::testing::scenarios;

namespace {

// The kinds of step, each failed with the error a full or failing disk gives it.
struct StepKind {
    const char* call;
    int error;
};
constexpr StepKind kKinds[] = {
    {"openat", ENOSPC},   {"openat2", ENOSPC},   {"write", ENOSPC},     {"writev", ENOSPC},
    {"pwrite64", ENOSPC}, {"sendfile", ENOSPC},  {"fsync", EIO},        {"fdatasync", EIO},
    {"rename", ENOSPC},   {"renameat", ENOSPC},  {"renameat2", ENOSPC}, {"unlink", EIO},
    {"unlinkat", EIO},    {"rmdir", EIO},        {"mkdir", ENOSPC},     {"mkdirat", ENOSPC},
    {"symlink", ENOSPC},  {"symlinkat", ENOSPC}, {"linkat", ENOSPC},    {"ftruncate", EIO},
};

const StepKind* kind_of(const std::string& call) {
    for (const auto& k : kKinds)
        if (call == k.call) return &k;
    return nullptr;
}

// Of more alike places of one call than this (a bulk output's files), only the first two and
// the last are failed: they are written alike. QMX_FAILING_STEPS_ALL=1 fails them all
// (scripts/failing-steps-all).
constexpr size_t kBulkFiles = 4;
// The same of folders, which an output tree makes far fewer of.
constexpr size_t kBulkFolders = 16;

bool every_file() {
    const char* all = std::getenv("QMX_FAILING_STEPS_ALL");
    return all && std::string(all) == "1";
}

const std::vector<Scenario>& rows() {
    return quillmesh::testing::scenarios::scenarios();
}

bool below(const std::string& path, const std::string& dir) {
    return path == dir || path.starts_with(dir + "/");
}

// The sandbox's roots by the names places are folded to, the innermost first.
std::vector<std::pair<std::string, std::string>> roots_of(const Sandbox& s) {
    return {{"ws", s.ws},
            {"project", s.project},
            {"out", s.checkout + "/plugins"},
            {"checkout", s.checkout},
            {"home", s.home},
            {"data", s.data},
            {"top", s.top}};
}

// "<root>:<folded path below it>". The six random characters mkdtemp and mkstemp put after
// a temporary's process id are folded whatever they are (the fold of names takes only those
// that do not look like a word).
std::string fold_path(const Sandbox& s, const std::string& path) {
    static const std::regex made_temporary(R"((-[0-9]+-)[A-Za-z0-9]{6}(/|$))");
    for (const auto& [name, root] : roots_of(s))
        if (below(path, root)) {
            const std::string rel = path.size() > root.size() ? path.substr(root.size() + 1) : "";
            return name + ":" + fold(std::regex_replace(rel, made_temporary, "$1<rnd>$2"));
        }
    return path;
}

// The pattern the injector matches a place's files with: each folded part stands for any run of
// a name.
std::string pattern_of(const Sandbox& s, const std::string& place) {
    const size_t colon = place.find(':');
    std::string out;
    for (const auto& [name, root] : roots_of(s))
        if (place.substr(0, colon) == name) out = root + "/";
    // Digits too: a number the fold left (too short to be taken for an id) may be another
    // in the next run.
    static const std::regex folded_part("<[a-z]+>|[0-9]+");
    const std::string rel = place.substr(colon + 1);
    if (rel.empty()) return out.substr(0, out.size() - 1);
    return out + std::regex_replace(rel, folded_part, "*");
}

// Text with what varies per run folded, line by line.
std::string fold_text(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out += fold(line) + "\n";
    return out;
}

// One call the injector recorded.
struct Record {
    std::string call;
    int error = 0;
    long long when = 0;  // monotonic nanoseconds: the order over every process of the run
    std::string path;
};

std::vector<Record> records_of(const std::string& steps_dir) {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(steps_dir, ec))
        if (e.path().filename().string().starts_with("rec.")) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    std::vector<Record> out;
    for (const auto& f : files) {
        std::ifstream in(f);
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> cols;
            std::istringstream fields(line);
            for (std::string c; std::getline(fields, c, '\t');) cols.push_back(c);
            if (cols.size() == 5)
                out.push_back(Record{cols[0], std::stoi(cols[2]), std::stoll(cols[3]), cols[4]});
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Record& a, const Record& b) { return a.when < b.when; });
    return out;
}

// A step: a kind of call on a place, the how-manieth there, failed in a run of its own.
struct Step {
    std::string call;
    std::string place;  // "<root>:<folded path>", "stdout" or "stderr"
    int nth = 1;        // of the calls of this kind on this place, in the run's order
    std::string key() const {
        return call + ":" + place + (nth > 1 ? "#" + std::to_string(nth) : "");
    }
};

// The place a recorded call touched; "" for none of the sandbox's (a socket, a pipe, a file
// outside every root).
std::string place_of(const Sandbox& s, const RunResult& r, const std::string& path) {
    if (path == r.out_path) return "stdout";
    if (path == r.err_path) return "stderr";
    if (!below(path, s.top) || below(path, s.outside)) return "";
    return fold_path(s, path);
}

// A bulk output's steps folded: of more than kBulkFiles like places of one call (files in one
// folder, or one name in many sibling folders: places that differ in one part only, below the
// top of their root), the first two and the last; of folders made, the same beyond
// kBulkFolders.
std::vector<Step> without_bulk(const std::vector<Step>& all) {
    struct Place {
        std::string call, root;
        std::vector<std::string> parts;
    };
    std::vector<std::string> order;  // "<call> <place>", first made first
    std::map<std::string, Place> places;
    for (const auto& step : all) {
        const std::string key = step.call + " " + step.place;
        if (places.count(key)) continue;
        order.push_back(key);
        Place p{step.call, step.place.substr(0, step.place.find(':') + 1), {}};
        std::istringstream rel(step.place.substr(p.root.size()));
        for (std::string part; std::getline(rel, part, '/');) p.parts.push_back(part);
        places[key] = p;
    }
    size_t depth = 0;
    for (const auto& [key, p] : places) depth = std::max(depth, p.parts.size());
    std::set<std::string> dropped;
    auto keep_a_few = [&](const std::vector<std::string>& keys, size_t most) {
        if (keys.size() > most)
            for (size_t j = 2; j + 1 < keys.size(); ++j) dropped.insert(keys[j]);
    };
    // A scratch tree in the temporary folder (the whole catalogue copied and built for diff)
    // is written by the output tree's writer, which the build row fails place by place: of its
    // places, a few of each call.
    std::map<std::string, std::vector<std::string>> scratch;
    for (const auto& key : order) {
        const Place& p = places[key];
        if (p.root == "top:" && p.parts.size() > 2 && p.parts[0] == "tmp" &&
            p.parts[1].ends_with("-<rnd>"))
            scratch[p.call + " " + p.parts[1]].push_back(key);
    }
    for (const auto& [tree, keys] : scratch) keep_a_few(keys, kBulkFiles);
    // The deepest part first: the files of a folder, then the folders holding alike names.
    for (size_t at = depth; at-- > 0;) {
        std::map<std::string, std::vector<std::string>> alike;
        for (const auto& key : order) {
            const Place& p = places[key];
            // The files at the top of a root are its own few state files, each its own.
            if (dropped.count(key) || p.parts.size() <= at || p.parts.size() == 1) continue;
            std::string shape = p.call + " " + p.root + std::to_string(p.parts.size());
            for (size_t i = 0; i < p.parts.size(); ++i) shape += "/" + (i == at ? "*" : p.parts[i]);
            alike[shape].push_back(key);
        }
        for (const auto& [shape, keys] : alike)
            keep_a_few(keys, shape.starts_with("mkdir") ? kBulkFolders : kBulkFiles);
    }
    std::vector<Step> out;
    for (const auto& step : all)
        if (!dropped.count(step.call + " " + step.place)) out.push_back(step);
    return out;
}

// The clean run's steps in the order they were made: each kind of call on each distinct
// place, as often as it was made there.
std::vector<Step> steps_of(const Sandbox& s, const RunResult& clean) {
    std::vector<Step> all;
    std::map<std::string, int> made;
    for (const auto& rec : records_of(clean.steps_dir)) {
        // A call that failed in the clean run (a folder made that stood already) is no step
        // that could fail instead.
        if (rec.error != 0 || !kind_of(rec.call)) continue;
        const std::string place = place_of(s, clean, rec.path);
        if (place.empty()) continue;
        all.push_back(Step{rec.call, place, ++made[rec.call + ":" + place]});
    }
    return every_file() ? all : without_bulk(all);
}

// The regular files below the row's roots (git's own folders left out), by path.
std::map<std::string, std::string> files_below(const Sandbox& s) {
    std::map<std::string, std::string> out;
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
            out[it->path().string()] = read_file(it->path().string());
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
        if (below(p, s.outside) || it->path().filename() == ".git") {
            it.disable_recursion_pending();
            continue;
        }
        if (std::regex_search(it->path().filename().string(), temporary_name())) out.push_back(p);
    }
    return out;
}

// The run ended as it does when it works: its exit code (a route: its status) says so, and a
// JSON answer does not say it failed.
bool succeeded(const RunResult& r, const Scenario& row) {
    const bool code_ok = row.kind == RowKind::Route ? r.code / 100 == 2 : r.code == 0;
    static const std::regex not_ok(R"re("ok"\s*:\s*false)re");
    return code_ok && !std::regex_search(r.out, not_ok);
}

// What the run said: a command's standard error and output; a route's answer, its job's log
// and the server's standard error.
std::string said(const RunResult& r) {
    return r.out + "\n" + r.err;
}

// The ways a message names a file: its path, whole or below its root, and for a temporary the
// same of the file it stands for; a removal's also by a folder above it that was being removed.
std::vector<std::string> names_of(const Sandbox& s, const std::string& path, bool removal) {
    std::vector<std::string> paths = {path};
    const auto roots = roots_of(s);
    if (removal)
        for (fs::path up = fs::path(path).parent_path(); up.string().size() > s.top.size();
             up = up.parent_path())
            if (std::none_of(roots.begin(), roots.end(),
                             [&](const auto& r) { return r.second == up.string(); }))
                paths.push_back(up.string());
    static const std::regex temporary(R"(^(.+?)(\.tmp[.\-~].*|\.[0-9]+\.tmp)$)");
    std::smatch m;
    const std::string leaf = fs::path(path).filename().string();
    if (std::regex_match(leaf, m, temporary))
        paths.push_back(fs::path(path).parent_path().string() + "/" + m[1].str());
    std::vector<std::string> out;
    for (const auto& p : paths) {
        out.push_back(p);
        for (const auto& [name, root] : roots)
            if (below(p, root) && p.size() > root.size()) {
                out.push_back(p.substr(root.size() + 1));
                break;
            }
    }
    return out;
}

bool mentions(const std::string& text, const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return text.find(n) != std::string::npos; });
}

// "*" matches any run of characters but "/", "**" any run at all.
bool glob_match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern.starts_with("**")) {
        for (size_t n = 0; n <= text.size(); ++n)
            if (glob_match(pattern.substr(2), text.substr(n))) return true;
        return false;
    }
    if (pattern.front() == '*')
        for (size_t n = 0;; ++n) {
            if (glob_match(pattern.substr(1), text.substr(n))) return true;
            if (n == text.size() || text[n] == '/') return false;
        }
    return !text.empty() && pattern.front() == text.front() &&
           glob_match(pattern.substr(1), text.substr(1));
}

bool is_step(const Scenario::BestEffort& b, const Step& step) {
    const size_t colon = b.step.find(':');
    const std::string call = b.step.substr(0, colon);
    return (call == "*" || call == step.call) && glob_match(b.step.substr(colon + 1), step.place);
}

bool declared_best_effort(const Scenario& row, const Step& step) {
    return std::any_of(row.best_effort.begin(), row.best_effort.end(),
                       [&](const Scenario::BestEffort& b) { return is_step(b, step); });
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

// The files a run wrote (changed or made against `before`), by folded path, content folded.
std::map<std::string, std::string> written(const Sandbox& s,
                                           const std::map<std::string, std::string>& before,
                                           const std::map<std::string, std::string>& after) {
    std::map<std::string, std::string> out;
    for (const auto& [path, text] : after) {
        const auto b = before.find(path);
        if (b == before.end() || b->second != text) out[fold_path(s, path)] = fold_text(text);
    }
    return out;
}

// A successful run's report of what it wrote must hold: every file the clean run wrote that
// its output names (outside the lines that warn of the failure) must stand as the clean run
// left it.
std::vector<std::string> reported_but_not_written(const RunResult& r, const std::string& error,
                                                  const std::map<std::string, std::string>& clean,
                                                  const std::map<std::string, std::string>& now) {
    std::vector<std::string> out;
    std::string report;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (line.find(error) == std::string::npos) report += line + "\n";
    const std::string output = fold_text(report);
    for (const auto& [place, text] : clean) {
        const std::string rel = place.substr(place.find(':') + 1);
        if (rel.find('/') == std::string::npos || output.find(rel) == std::string::npos) continue;
        const auto n = now.find(place);
        if (n == now.end())
            out.push_back("reports " + place + " written, but it was not");
        else if (n->second != text)
            out.push_back("reports " + place + " written, but it differs from the clean run's");
    }
    return out;
}

// What the run said about the failure: its lines holding the error's text, else its start.
std::string excerpt(const RunResult& r, const std::string& error) {
    std::string out;
    std::istringstream in(said(r));
    for (std::string line; std::getline(in, line);)
        if (line.find(error) != std::string::npos) out += line.substr(0, 300) + " / ";
    return out.empty() ? said(r).substr(0, 300) : out;
}

struct Judged {
    bool hit = false;  // the intended call failed
    std::string path;  // the file it touched
    std::vector<std::string> what;
};

// One step failed, and the run judged.
Judged try_step(const Scenario& row, const Step& step, const RunResult& clean,
                const std::map<std::string, std::string>& before,
                const std::map<std::string, std::string>& clean_files) {
    const StepKind& kind = *kind_of(step.call);
    Sandbox f = fresh_sandbox(row);
    const std::string target = step.place == "stdout"   ? clean.out_path
                               : step.place == "stderr" ? clean.err_path
                                                        : pattern_of(f, step.place);
    RunMode inject;
    inject.injector["QMX_STEPS_FAIL"] = step.call + "\t" + std::to_string(kind.error) + "\t" +
                                        std::to_string(step.nth) + "\t" + target;
    const RunResult r = run_row(row, f, inject);
    Judged j;
    // The injector says which call it failed: "<call>\t<path>".
    const std::string mark = read_file(r.steps_dir + "/injected");
    const size_t tab = mark.find('\t');
    // It failed only a call of the step's kind on a file its pattern matches.
    if (tab != std::string::npos) {
        j.path = mark.substr(tab + 1, mark.size() - tab - 2);
        j.hit = mark.substr(0, tab) == step.call;
    }
    if (!j.hit) return j;
    const std::string error = std::strerror(kind.error);
    const bool removal = step.call == "unlink" || step.call == "unlinkat" || step.call == "rmdir";
    const auto names = names_of(f, j.path, removal);
    auto& what = j.what;
    if (r.code >= 128 && r.code < 160)
        what.push_back("ended by signal " + std::to_string(r.code - 128));
    const bool ok = succeeded(r, row);
    if (step.place == "stdout" || step.place == "stderr") {
        // Lost output is named where it can be, and the outcome stays what it was.
        if (r.code != clean.code)
            what.push_back("a failed write to " + step.place + " changed the exit code from " +
                           std::to_string(clean.code) + " to " + std::to_string(r.code));
        if (step.place == "stdout" && r.err.find(error) == std::string::npos)
            what.push_back("a failed write to stdout not named on stderr");
    } else if (!ok) {
        if (!mentions(said(r), names) && said(r).find(error) == std::string::npos)
            what.push_back("failed without naming the file or the error");
    } else if (!declared_best_effort(row, step)) {
        what.push_back(fold_text(r.out) == fold_text(clean.out)
                           ? "reported success as the clean run did, though a step failed"
                           : "succeeded though a step failed that the row does not declare "
                             "best effort");
    } else if (!mentions(said(r), names) || said(r).find(error) == std::string::npos) {
        // The warning is a note on standard error, or a line of the report where the report
        // is the place for warnings (update's "Data refresh skipped"); either way it names
        // the file and the error, which no success line does.
        what.push_back(
            "passed over a best-effort step without a warning naming the file and the "
            "error");
    }
    const auto after = files_below(f);
    if (ok && step.place != "stderr")
        for (const auto& w : reported_but_not_written(r, error, written(f, before, clean_files),
                                                      written(f, before, after)))
            what.push_back(w);
    for (const auto& d : damaged(before, clean_files, after)) what.push_back(d);
    // The next run of the row settles what a dead or failed writer left.
    if (!temporaries(f).empty()) {
        run_row(row, f, RunMode{});
        for (const auto& t : temporaries(f)) what.push_back("temporary left: " + t);
    }
    if (!what.empty()) what.back() += " [exit " + std::to_string(r.code) + "] " + excerpt(r, error);
    return j;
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

// A row's steps are dealt out over its shards (a bulk writer's many).
struct Shard {
    size_t row = 0;
    int index = 0;
    int of = 1;
};

void PrintTo(const Shard& s, std::ostream* os) {
    *os << rows()[s.row].name << " (" << s.index + 1 << " of " << s.of << ")";
}

class FailingSteps : public ::testing::TestWithParam<Shard> {};

TEST_P(FailingSteps, EachFailedStepFailsTheRowOrIsNamed) {
    const Shard shard = GetParam();
    const Scenario& row = rows()[shard.row];
    RunMode record;
    record.injector["QMX_STEPS_RECORD"] = "1";
    Sandbox s = fresh_sandbox(row);
    const auto before = files_below(s);
    const RunResult clean = run_row(row, s, record);
    // A row may end refused on this fixture (ok_codes says so): its clean run is then that.
    ASSERT_TRUE(std::find(row.ok_codes.begin(), row.ok_codes.end(), clean.code) !=
                row.ok_codes.end())
        << row.name << ": the clean run ended with " << clean.code << "\n"
        << clean.out << clean.err;
    const auto clean_files = files_below(s);
    const auto all = steps_of(s, clean);
    std::set<std::string> mine, every;
    std::vector<Step> steps;
    // QMX_FAILING_STEPS_ONLY=<text> tries only the steps whose key holds it;
    // QMX_FAILING_STEPS_PART=<k>/<m> only the k-th of every m (scripts/failing-steps-all runs
    // the parts side by side).
    const char* only = std::getenv("QMX_FAILING_STEPS_ONLY");
    int part = 0, parts = 1;
    if (const char* p = std::getenv("QMX_FAILING_STEPS_PART"))
        if (std::sscanf(p, "%d/%d", &part, &parts) != 2 || parts < 1) part = 0, parts = 1;
    for (size_t i = 0; i < all.size(); ++i) {
        every.insert(row.name + " | " + all[i].key());
        if (static_cast<int>(i % shard.of) != shard.index) continue;
        if (static_cast<int>(i / shard.of % parts) != part) continue;
        if (only && all[i].key().find(only) == std::string::npos) continue;
        steps.push_back(all[i]);
        mine.insert(row.name + " | " + all[i].key());
    }

    // A declared best-effort step that the row no longer takes is a stale declaration.
    for (const auto& b : row.best_effort) {
        const bool taken =
            std::any_of(all.begin(), all.end(), [&](const Step& st) { return is_step(b, st); });
        if (!taken && shard.index == 0 && part == 0)
            ADD_FAILURE() << row.name << ": declared best effort, but no such step: " << b.step;
    }

    std::vector<std::string> keys, lines;
    const auto started = std::chrono::steady_clock::now();
    for (const auto& step : steps) {
        const Judged j = try_step(row, step, clean, before, clean_files);
        const std::string key = row.name + " | " + step.key();
        if (!j.hit) {
            keys.push_back(key);
            lines.push_back(key + ": never hit (the injector failed " +
                            (j.path.empty() ? std::string("nothing") : j.path) + ")");
            continue;
        }
        if (j.what.empty()) continue;
        keys.push_back(key);
        std::string line = key + ":";
        for (const auto& w : j.what) line += " " + w + ";";
        lines.push_back(line);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[failing-steps] %s: %zu of %zu steps, %.1fs\n", row.name.c_str(), steps.size(),
                all.size(), secs);
    // With a filter the whole list is shown, to pick from.
    for (const auto& step : only ? all : steps)
        std::printf("[failing-steps]   %s\n", step.key().c_str());
    const auto listed = known();
    for (size_t i = 0; i < keys.size(); ++i)
        if (!listed.count(keys[i])) ADD_FAILURE() << "finding: " << lines[i];
    // A listed step must still fail as listed, in the shard that tries it; one the row no
    // longer takes is told by the first shard.
    for (const auto& k : listed) {
        if (!k.starts_with(row.name + " | ")) continue;
        if (!mine.count(k) && (every.count(k) || shard.index != 0 || part != 0 || only)) continue;
        if (std::find(keys.begin(), keys.end(), k) == keys.end())
            ADD_FAILURE() << "listed in known_failing_steps.txt but no longer found: " << k;
    }
}

std::vector<Shard> shards() {
    std::vector<Shard> out;
    // A row that is not run (it blocks) is in the table for its command only; one that runs
    // once is the traced link test's alone.
    for (size_t i = 0; i < rows().size(); ++i)
        for (int k = 0;
             rows()[i].not_run.empty() && rows()[i].runs_once.empty() && k < rows()[i].shards; ++k)
            out.push_back(Shard{i, k, rows()[i].shards});
    return out;
}

std::string shard_name(const ::testing::TestParamInfo<Shard>& info) {
    std::string name = test_name(rows()[info.param.row].name);
    if (info.param.of > 1)
        name += "_" + std::to_string(info.param.index + 1) + "of" + std::to_string(info.param.of);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, FailingSteps, ::testing::ValuesIn(shards()), shard_name);

}  // namespace
