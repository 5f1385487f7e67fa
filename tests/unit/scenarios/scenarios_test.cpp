// Every command, sub-command and writing route as a row; each row traced once, then a link
// planted at every place it wrote (leading outside, then to a copy inside) and the row run
// again; the same once more with openat2 unavailable, where the strict walk refuses every link.
// What breaks the rule is a finding; known_findings.txt lists those still expected.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include <unistd.h>

#include "cli/tables/command_tables.h"
#include "link_planter.h"
#include "scenario_table.h"
#include "server/route_table.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace quillmesh::testing;
using namespace quillmesh::testing::scenarios;
namespace tables = quillmesh::cli::tables;

namespace {

const std::vector<Scenario>& rows() {
    return quillmesh::testing::scenarios::scenarios();
}

void command_words(const tables::CommandSpec& c, const std::string& prefix,
                   std::vector<std::string>& out) {
    const std::string words = prefix.empty() ? c.name : prefix + " " + c.name;
    // A parent that does nothing on its own needs no row; its verbs do.
    if (c.runs || c.subcommands.empty()) out.push_back(words);
    for (const auto& sub : c.subcommands) command_words(sub, words, out);
}

TEST(ScenarioTable, EveryCommandAndWritingRouteHasARow) {
    std::set<std::string> covered;
    for (const auto& row : rows()) covered.insert(row.covers);
    std::vector<std::string> commands;
    for (const auto& e : tables::top_level_entries()) {
        if (e.spec)
            command_words(e.spec(), "", commands);
        else
            commands.emplace_back(e.name);
    }
    for (const auto& words : commands)
        EXPECT_TRUE(covered.count(words))
            << "the command \"" << words
            << "\" has no scenario row (add one to tests/unit/scenarios/scenario_table.cpp)";
    for (const auto& decl : quillmesh::server::route_declarations()) {
        bool writes = false;
        for (auto word : decl.attributes)
            if (!word.empty() && word.front() != '/' && word != "get") writes = true;
        if (writes) {
            EXPECT_TRUE(covered.count(std::string(decl.handler)))
                << "the route " << decl.attributes.front() << " (" << decl.handler
                << ") has no scenario row (add one to tests/unit/scenarios/scenario_table.cpp)";
        }
    }
    // Each verb of an area route is a route of its own.
    struct AreaVerbs {
        std::string_view area;
        std::vector<std::string_view> verbs;
    };
    static const std::vector<AreaVerbs> areas = {
#include "server/area_subcommands.inc"
    };
    std::set<std::string> paths;
    for (const auto& row : rows())
        if (row.kind == RowKind::Route) paths.insert(row.path.substr(0, row.path.find('?')));
    for (const auto& [area, verbs] : areas)
        for (auto verb : verbs) {
            const std::string path = "/api/v1/" + std::string(area) + "/" + std::string(verb);
            EXPECT_TRUE(paths.count(path))
                << "the area route " << path
                << " has no scenario row (add one to tests/unit/scenarios/scenario_table.cpp)";
        }
    std::set<std::string> names;
    for (const auto& row : rows())
        EXPECT_TRUE(names.insert(row.name).second) << "two rows are named " << row.name;
}

// The strict run's seam: openat2 answers ENOSYS there, as on a kernel without it, and only there.
TEST(ScenarioTable, TheStrictRunTakesOpenat2Away) {
    TempDir t;
    Sandbox s;
    s.ws = t.path();
    s.outside = t.path();
    s.env = {{"PATH", "/usr/bin:/bin"}};
    const std::vector<std::string> probe = {
        "/usr/bin/python3", "-c",
        "import ctypes\n"
        "libc = ctypes.CDLL(None, use_errno=True)\n"
        "how = (ctypes.c_uint64 * 3)(0, 0, 0)\n"
        "fd = libc.syscall(437, -100, b'.', how, 24)\n"
        "print('ok' if fd >= 0 else 'errno %d' % ctypes.get_errno())\n"};
    RunMode strict;
    strict.no_openat2 = true;
    EXPECT_EQ(run_program_as_row(probe, s, strict).out, "errno 38\n");
    EXPECT_EQ(run_program_as_row(probe, s, RunMode{}).out, "ok\n");
}

// The one-call form other tests use: a row's fixture built in a given place and the row run,
// here traced, with the trace holding the write the row is known for.
TEST(ScenarioTable, ARowRunsInAFixtureBuiltWhereAsked) {
    if (const auto why = tracing_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempDir t;
    Sandbox s;
    RunMode traced;
    traced.trace = true;
    const RunResult r = build_and_run(*find_scenario("memory add"), t("s"), traced, &s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    bool seen = false;
    for (const auto& w : traced_writes(r.trace_dir, s))
        seen = seen || (w.root == "ws" && w.rel == "knowledge/todos/pending.md");
    EXPECT_TRUE(seen);
}

// The probe that route rows skip by: it tells a refused attach from an allowed one (here a
// process of another user attaching to one of ours, refused as Yama's scope 1 refuses a
// process that is not the tracer's child).
TEST(ScenarioTable, TheAttachProbeTellsARefusal) {
    if (const auto why = tracing_unavailable(); !why.empty()) GTEST_SKIP() << why;
    // Only root can start the probe as another user; elsewhere its refusal would be the
    // failed setuid, not the attach.
    if (::getuid() != 0) GTEST_SKIP() << "needs root to probe as another user";
    const std::string refused = attaching_unavailable(65534);
    EXPECT_NE(refused.find("cannot attach"), std::string::npos) << refused;
    EXPECT_EQ(attaching_unavailable(0), "");
}

struct Findings {
    std::vector<std::string> keys;
    std::vector<std::string> lines;
    void add(std::string key, const std::string& what) {
        lines.push_back(key + ": " + what);
        keys.push_back(std::move(key));
    }
};

// A row's share of the planting: its plants are dealt out over `of` test cases, so a bulk
// writer's runs go in parallel.
struct Shard {
    size_t row = 0;
    int index = 0;
    int of = 1;
};

// Every form of every place (scripts/links-all sets it); otherwise the plan of plan_plants.
bool every_form() {
    const char* all = std::getenv("QUILLMESH_LINKS_ALL");
    return all && *all && std::string(all) != "0";
}

std::string where(const std::string& root, const std::string& folded) {
    return root + ":" + folded;
}

std::string kind_of(const PlantForm& form, bool strict) {
    return (strict ? "strict-" : "") + form_kind(form);
}

// What the list is checked against: the keys this shard looked for, those the whole row's
// plan looks for, and the places the row writes.
struct Looked {
    std::set<std::string> mine;
    std::set<std::string> planned;
    std::set<std::string> places;
    bool strict = false;
    bool first_shard = true;
};

// Each unlisted finding fails, and so does each listed one this shard looked for that did not
// occur; the first shard also fails a listed one whose place the row no longer writes. A
// listed form the plan does not run (all forms run only with QUILLMESH_LINKS_ALL) is left.
void compare_with_list(const Scenario& row, const Findings& f, const Looked& looked) {
    const auto known = known_findings();
    for (size_t i = 0; i < f.keys.size(); ++i)
        if (!known.count(f.keys[i])) ADD_FAILURE() << "finding: " << f.lines[i];
    const std::string prefix = row.name + " | ";
    for (const auto& k : known) {
        if (!k.starts_with(prefix)) continue;
        const std::string kind = k.substr(k.rfind(" | ") + 3);
        const bool clean_run_kind = kind == "writes" || kind == "touched";
        if (clean_run_kind ? looked.strict : looked.strict != kind.starts_with("strict-")) continue;
        const std::string place = k.substr(prefix.size(), k.rfind(" | ") - prefix.size());
        bool expected = looked.mine.count(k) > 0;
        if (looked.first_shard)
            expected = expected || clean_run_kind ||
                       (!looked.places.count(place) && !looked.planned.count(k));
        if (expected && std::find(f.keys.begin(), f.keys.end(), k) == f.keys.end())
            ADD_FAILURE() << "listed in known_findings.txt but no longer found (remove the line): "
                          << k;
    }
}

RunMode traced_mode() {
    RunMode m;
    m.trace = true;
    return m;
}

// The git checkouts other than the root's own standing now between a root and a place
// written: "<root>\t<rel>" of each.
std::set<std::string> checkouts_above(const Sandbox& s, const std::vector<TracedWrite>& writes) {
    std::set<std::string> out;
    for (const auto& w : writes) {
        fs::path at = fs::path(s.root(w.root));
        fs::path rel_at;
        const fs::path rel(w.rel);
        for (auto it = rel.begin(); it != rel.end() && std::next(it) != rel.end(); ++it) {
            at /= *it;
            rel_at /= *it;
            std::error_code ec;
            if (fs::exists(fs::symlink_status(at / ".git", ec)))
                out.insert(w.root + "\t" + rel_at.string());
        }
    }
    return out;
}

bool below_one_of(const std::set<std::string>& folders, const Place& p) {
    fs::path rel_at;
    const fs::path rel(p.rel);
    for (auto it = rel.begin(); it != rel.end() && std::next(it) != rel.end(); ++it) {
        rel_at /= *it;
        if (folders.count(p.root + "\t" + rel_at.string())) return true;
    }
    return false;
}

// The clean run, traced: its places, and the findings of a row that should write nothing or
// leave a path untouched.
std::vector<Place> trace_row(const Scenario& row, Findings& f) {
    Sandbox s = fresh_sandbox(row);
    std::map<std::string, std::string> untouched;
    for (const auto& path : row.untouched)
        untouched[s.expand(path)] = tree_snapshot(s.expand(path));
    const RunResult r = run_row(row, s, traced_mode());
    const bool ok =
        std::find(row.ok_codes.begin(), row.ok_codes.end(), r.code) != row.ok_codes.end();
    EXPECT_TRUE(ok) << row.name << ": the clean run ended with " << r.code << "\n"
                    << r.out << r.err;
    // Exit 2 is a word the command does not take: the row runs nothing it stands for.
    if (row.kind == RowKind::Command)
        EXPECT_NE(r.code, 2) << row.name << ": the clean run exited 2, its words refused\n"
                             << r.out << r.err;
    else
        EXPECT_TRUE(r.code / 100 != 4 || !row.refusal_only.empty())
            << row.name << ": the clean run was refused (status " << r.code
            << "), and the row is not declared refusal-only\n"
            << r.out << r.err;
    for (const auto& [path, before] : untouched)
        if (tree_snapshot(path) != before)
            f.add(finding_key(row.name, path.substr(s.top.size() + 1), "touched"),
                  "the clean run changed what it must leave alone");
    const auto writes = traced_writes(r.trace_dir, s);
    auto checkouts = checkouts_above(s, writes);
    Sandbox before = fresh_sandbox(row);
    checkouts.merge(checkouts_above(before, writes));
    auto places = distinct_places(writes, before);
    // The files of a git checkout other than the root's own (a swarm role's worktree, a clone
    // the run made) are git's: a link planted there is a change git reports, not a place the
    // command writes.
    std::erase_if(places, [&](const Place& p) { return below_one_of(checkouts, p); });
    if (!row.named_root.empty()) {
        const std::string named = s.expand(row.named_root);
        std::erase_if(places, [&](const Place& p) {
            const std::string path = s.reached(p.root) + "/" + p.rel;
            return named == path || named.starts_with(path + "/");
        });
    }
    if (row.writes_nothing) {
        std::set<std::string> seen;
        for (const auto& w : writes) {
            const std::string place = where(w.root, fold(w.rel));
            if (!seen.insert(place).second) continue;
            f.add(finding_key(row.name, place, "writes"),
                  w.call + " below a root, though the row writes nothing there");
        }
    }
    return places;
}

void plant_all(const Scenario& row, const std::vector<PlannedPlant>& plants, bool strict,
               Findings& f) {
    int runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& plant : plants) {
        Sandbox s = fresh_sandbox(row);
        const Outcome o = plant_and_run(row, s, plant.place, plant.form, strict);
        if (!o.ran) continue;
        ++runs;
        if (!o.finding) continue;
        f.add(finding_key(row.name, where(plant.place.root, plant.place.folded),
                          kind_of(plant.form, strict)),
              o.what);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[scenario] %s: %zu plants, %d runs, %.1fs%s\n", row.name.c_str(), plants.size(),
                runs, secs, strict ? " (openat2 unavailable)" : "");
    for (const auto& plant : plants)
        std::printf("[scenario]   %s (%s) %s\n",
                    where(plant.place.root, plant.place.folded).c_str(),
                    plant.place.kind == PlaceKind::Folder ? "folder" : "file",
                    form_kind(plant.form).c_str());
    for (const auto& line : f.lines) std::printf("[finding] %s\n", line.c_str());
}

void run_shard(const Shard& shard, bool strict) {
    const Scenario& row = rows()[shard.row];
    const auto why =
        row.kind == RowKind::Route ? route_tracing_unavailable() : tracing_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    Findings f;
    const auto places = trace_row(row, f);
    if (::testing::Test::HasFailure()) return;
    // The strict run reports only what the links did; the clean run's own findings are the
    // other test's.
    if (strict) f = Findings{};
    Looked looked;
    looked.strict = strict;
    looked.first_shard = shard.index == 0;
    for (const auto& p : places) looked.places.insert(where(p.root, p.folded));
    const auto plan =
        row.runs_once.empty() ? plan_plants(places, every_form()) : std::vector<PlannedPlant>{};
    std::vector<PlannedPlant> mine;
    for (size_t i = 0; i < plan.size(); ++i) {
        const std::string key =
            finding_key(row.name, where(plan[i].place.root, plan[i].place.folded),
                        kind_of(plan[i].form, strict));
        looked.planned.insert(key);
        if (static_cast<int>(i % shard.of) != shard.index) continue;
        mine.push_back(plan[i]);
        looked.mine.insert(key);
    }
    plant_all(row, mine, strict, f);
    compare_with_list(row, f, looked);
}

void PrintTo(const Shard& s, std::ostream* os) {
    *os << rows()[s.row].name << " (" << s.index + 1 << " of " << s.of << ")";
}

class Links : public ::testing::TestWithParam<Shard> {};
class StrictLinks : public ::testing::TestWithParam<Shard> {};

TEST_P(Links, EachPlaceItWritesHoldsAgainstALink) {
    run_shard(GetParam(), false);
}

TEST_P(StrictLinks, WithoutOpenat2EveryLinkIsRefused) {
    run_shard(GetParam(), true);
}

std::vector<Shard> shards() {
    std::vector<Shard> out;
    // A row that is not run (it blocks) is in the table for its command only.
    for (size_t i = 0; i < rows().size(); ++i)
        for (int k = 0; rows()[i].not_run.empty() && k < rows()[i].shards; ++k)
            out.push_back(Shard{i, k, rows()[i].shards});
    return out;
}

std::string shard_name(const ::testing::TestParamInfo<Shard>& info) {
    std::string name = test_name(rows()[info.param.row].name);
    if (info.param.of > 1)
        name += "_" + std::to_string(info.param.index + 1) + "of" + std::to_string(info.param.of);
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, Links, ::testing::ValuesIn(shards()), shard_name);
INSTANTIATE_TEST_SUITE_P(Rows, StrictLinks, ::testing::ValuesIn(shards()), shard_name);

}  // namespace
