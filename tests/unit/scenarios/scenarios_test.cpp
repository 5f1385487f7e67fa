// Every command, sub-command and writing route as a row; each row traced once, then a link
// planted at every place it wrote (leading outside, then to a copy inside) and the row run
// again; the same once more with openat2 unavailable, where the strict walk refuses every link.
// What breaks the rule is a finding; known_findings.txt lists those still expected.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>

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

struct Findings {
    std::vector<std::string> keys;
    std::vector<std::string> lines;
};

// A row's share of the planting: its places are dealt out over `of` test cases, so a bulk
// writer's runs go in parallel.
struct Shard {
    size_t row = 0;
    int index = 0;
    int of = 1;
};

// Checks the findings of these kinds against the list: each unlisted one fails, and so does
// each listed one of the shard's places (shard 0: of any place no longer written) that did not
// occur.
void compare_with_list(const Scenario& row, const Findings& f,
                       const std::vector<std::string>& kinds, const std::set<std::string>& mine,
                       const std::set<std::string>& every, bool first_shard) {
    const auto known = known_findings();
    for (size_t i = 0; i < f.keys.size(); ++i)
        if (!known.count(f.keys[i])) ADD_FAILURE() << "finding: " << f.lines[i];
    const std::string prefix = row.name + " | ";
    for (const auto& k : known) {
        if (!k.starts_with(prefix)) continue;
        bool ours = false;
        for (const auto& kind : kinds) ours = ours || k.ends_with(" | " + kind);
        if (!ours) continue;
        const std::string place = k.substr(prefix.size(), k.rfind(" | ") - prefix.size());
        if (!mine.count(place) && (every.count(place) || !first_shard)) continue;
        if (std::find(f.keys.begin(), f.keys.end(), k) == f.keys.end())
            ADD_FAILURE() << "listed in known_findings.txt but no longer found (remove the line): "
                          << k;
    }
}

RunMode traced_mode() {
    RunMode m;
    m.trace = true;
    return m;
}

std::string where(const std::string& root, const std::string& folded) {
    return root + ":" + folded;
}

// The clean run, traced: its places, and the findings of a row that should write nothing.
std::vector<Place> trace_row(const Scenario& row, Findings& f) {
    Sandbox s = fresh_sandbox(row);
    const RunResult r = run_row(row, s, traced_mode());
    const bool ok =
        std::find(row.ok_codes.begin(), row.ok_codes.end(), r.code) != row.ok_codes.end();
    EXPECT_TRUE(ok) << row.name << ": the clean run ended with " << r.code << "\n"
                    << r.out << r.err;
    const auto writes = traced_writes(r.trace_dir, s);
    Sandbox before = fresh_sandbox(row);
    auto places = distinct_places(writes, before, row.plants_in_new_folders);
    // The files of a git checkout other than the root's own (a swarm role's worktree) are
    // git's: a link planted there is a change git reports, not a place the command writes.
    std::erase_if(places, [&](const Place& p) {
        fs::path at = fs::path(before.root(p.root));
        const fs::path rel(p.rel);
        for (auto it = rel.begin(); it != rel.end() && std::next(it) != rel.end(); ++it) {
            at /= *it;
            std::error_code ec;
            if (fs::exists(fs::symlink_status(at / ".git", ec))) return true;
        }
        return false;
    });
    if (!row.named_root.empty()) {
        const std::string named = s.expand(row.named_root);
        std::erase_if(places, [&](const Place& p) {
            const std::string path = s.root(p.root) + "/" + p.rel;
            return named == path || named.starts_with(path + "/");
        });
    }
    if (row.writes_nothing) {
        std::set<std::string> seen;
        for (const auto& w : writes) {
            const std::string place = where(w.root, fold(w.rel));
            if (!seen.insert(place).second) continue;
            f.keys.push_back(finding_key(row.name, place, "writes"));
            f.lines.push_back(finding_key(row.name, place, "writes") + ": " + w.call +
                              " below a root, though the row writes nothing there");
        }
    }
    return places;
}

void plant_all(const Scenario& row, const std::vector<Place>& places, bool strict, Findings& f) {
    int runs = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& place : places) {
        for (Plant plant : {Plant::Outside, Plant::Inside}) {
            Sandbox s = fresh_sandbox(row);
            const Outcome o = plant_and_run(row, s, place, plant, strict);
            if (!o.ran) continue;
            ++runs;
            if (!o.finding) continue;
            const std::string kind = std::string(strict ? "strict-" : "") +
                                     (plant == Plant::Outside ? "outside" : "inside");
            const std::string key = finding_key(row.name, where(place.root, place.folded), kind);
            f.keys.push_back(key);
            f.lines.push_back(key + ": " + o.what);
        }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("[scenario] %s: %zu places, %d runs, %.1fs%s\n", row.name.c_str(), places.size(),
                runs, secs, strict ? " (openat2 unavailable)" : "");
    for (const auto& place : places)
        std::printf("[scenario]   %s (%s)\n", where(place.root, place.folded).c_str(),
                    place.kind == PlaceKind::Folder ? "folder" : "file");
    for (const auto& line : f.lines) std::printf("[finding] %s\n", line.c_str());
}

void run_shard(const Shard& shard, bool strict) {
    const Scenario& row = rows()[shard.row];
    if (const auto why = tracing_unavailable(); !why.empty()) GTEST_SKIP() << why;
    Findings f;
    const auto all = trace_row(row, f);
    if (::testing::Test::HasFailure()) return;
    // The strict run reports only what the links did; the clean run's own findings are the
    // other test's.
    if (strict) f = Findings{};
    std::vector<Place> places;
    std::set<std::string> mine, every;
    for (size_t i = 0; i < all.size(); ++i) {
        every.insert(where(all[i].root, all[i].folded));
        if (static_cast<int>(i % shard.of) != shard.index) continue;
        places.push_back(all[i]);
        mine.insert(where(all[i].root, all[i].folded));
    }
    plant_all(row, places, strict, f);
    std::vector<std::string> kinds =
        strict ? std::vector<std::string>{"strict-outside", "strict-inside"}
               : std::vector<std::string>{"outside", "inside"};
    // The clean run's writes are checked once, by the first shard.
    if (!strict && shard.index == 0) {
        kinds.push_back("writes");
        for (const auto& k : f.keys)
            if (k.ends_with(" | writes"))
                mine.insert(k.substr(row.name.size() + 3, k.rfind(" | ") - row.name.size() - 3));
    }
    compare_with_list(row, f, kinds, mine, every, shard.index == 0);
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
