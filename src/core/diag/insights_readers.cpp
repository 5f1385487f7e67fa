/*
 * Counts sessions, transcripts or skills of each coding-agent tool from its data below the home.
 * Each reader asks the agent tools table where the data lies, tests that the place exists and
 * returns ordered figures with a status, or an error text when there is nothing to read. Directory
 * tools are counted by file name, without opening the files; the two database tools run the
 * sqlite3 program with a time limit. The figures keep the order they are set in, and insights.cpp
 * writes them to JSON in that order.
 */
#include "core/diag/insights_readers.h"

#include <sys/stat.h>

#include <optional>
#include <string_view>
#include <vector>

#include "core/agent_tools/agent_tools.h"
#include "core/base/fs_service.h"
#include "core/base/numbers.h"
#include "core/base/paths.h"
#include "core/base/process_service.h"
#include "core/base/strings.h"
#include "platform/process/child.h"

namespace quillmesh::core::diag {

namespace {

using base::path_join;

// A location under the user's home; "" (which no path test accepts) when there is no home,
// so nothing is looked up relative to the current directory.
std::string at_home(std::string_view rel) {
    auto h = base::home_directory();
    return h && !h->empty() ? path_join(*h, rel) : "";
}

// Where a tool's usage data lies below the home, in the order to try.
std::vector<std::string_view> data_rels(std::string_view name) {
    // The name must be one the table holds; the readers below pass fixed names.
    return agent_tools::entries_of(agent_tools::find_insights_tool(name)->usage_data);
}

// The one place of a tool's usage data, and it as messages show it.
std::string_view data_rel(std::string_view name) {
    // Needs at least one place in the table; windsurf, which may have several, walks data_rels
    // instead.
    return data_rels(name).front();
}
std::string shown(std::string_view name) {
    return "~/" + std::string(data_rel(name));
}

// A leading * means "ends with", anything else must be equal: "*.jsonl" matches "a.jsonl" but not
// "a.json". A * elsewhere is an ordinary character. The size test comes first because the
// subtraction would wrap for a name shorter than the suffix.
bool name_matches(std::string_view name, std::string_view pattern) {
    if (!pattern.empty() && pattern.front() == '*') {
        std::string_view suffix = pattern.substr(1);
        return name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
    }
    return name == pattern;
}

bool ends_with_jsonl(std::string_view name) {
    return name_matches(name, "*.jsonl");
}

// The program to run for sqlite3, or none when it is not installed.
std::optional<std::string> sqlite3_program() {
    std::string found = platform::process::find_program("sqlite3");
    if (!found.empty()) return found;
    if (base::path_exists("/usr/bin/sqlite3")) return std::string("/usr/bin/sqlite3");
    return std::nullopt;
}

// The trimmed output of one query, or none when sqlite3 failed, could not start or timed out.
std::optional<std::string> sqlite_query(const std::string& program, const std::string& db,
                                        const std::string& sql, const InsightsSeams& seams) {
    base::RunOptions run;
    run.argv = {program, db, sql};
    run.timeout = seams.child_timeout;
    auto result = base::ProcessService{}.run(run);
    if (!result || result->exit_code != 0) return std::nullopt;
    return base::trim(result->stdout_text);
}

// The status follows the count, so a directory that exists but holds no match reports no_data with
// a count of 0 and no error text.
void set_count(Figures& f, int64_t count) {
    f.set("status", count > 0 ? "ok" : "no_data");
    f.set("total_sessions", std::to_string(count));
}

// Leaves total_sessions out; run_insights shows a missing count as 0 in its list.
Figures no_data(const char* tool, const std::string& error) {
    Figures f;
    f.set("tool", tool);
    f.set("status", "no_data");
    f.set("error", error);
    return f;
}

std::string days_filter(int32_t days) {
    return days > 0 ? std::to_string(days) : "all";
}

Figures counted_dir(const char* tool, const std::string& dir,
                    std::initializer_list<const char*> patterns, int64_t cap = 0) {
    Figures f;
    f.set("tool", tool);
    set_count(f, count_matching_entries(dir, patterns, cap));
    f.set("data_dir", dir);
    return f;
}

}  // namespace

int64_t count_matching_entries(const std::string& dir, std::initializer_list<const char*> patterns,
                               int64_t cap) {
    // Each directory is read whole and closed before the next is opened, so a deep tree
    // never needs more than one descriptor (an open handle per level ran out of them and
    // ended the count silently midway).
    int64_t count = 0;
    // A list of directories still to read replaces recursion; the last added is read first. The
    // order does not change the result, since a full walk meets the same entries and a reached cap
    // returns the cap itself.
    std::vector<std::string> pending = {dir};
    while (!pending.empty()) {
        const std::string here = std::move(pending.back());
        pending.pop_back();
        for (auto& e : base::list_directory_entries(here).value_or(std::vector<base::DirEntry>{})) {
            for (const char* p : patterns) {
                if (name_matches(e.name, p)) {
                    ++count;
                    // One match is enough, so an entry that fits two patterns counts once.
                    break;
                }
            }
            // Tested after each entry, so the count never passes the cap: a result of 100 for
            // windsurf stands for 100 or more.
            if (cap > 0 && count >= cap) return count;
            // The listing's type spares a stat; a file system that gives none is asked.
            std::string path = path_join(here, e.name);
            // lstat looks at the link itself, so a link to a directory is not entered and a loop
            // of links cannot trap the walk.
            struct stat st {};
            if (e.type == base::EntryType::directory ||
                (e.type == base::EntryType::unknown && ::lstat(path.c_str(), &st) == 0 &&
                 S_ISDIR(st.st_mode)))
                pending.push_back(std::move(path));
        }
    }
    return count;
}

Figures extract_opencode_stats(int32_t days, const InsightsSeams& seams) {
    const std::string db = at_home(data_rel("opencode"));
    if (!base::is_file(db)) {
        Figures f;
        f.set("tool", "opencode");
        f.set("status", "no_data");
        f.set("total_sessions", "0");
        f.set("error", "DB not found at " + shown("opencode"));
        return f;
    }
    // Without sqlite3 the database cannot be queried; as the file exists, the count is shown as
    // "1+" and the cost as 0. With sqlite3, a query that fails gives "0" instead.
    std::string sessions = "1+", cost = "0";
    if (auto sqlite = sqlite3_program()) {
        // days is a number, so the filter carries no outside text into the query.
        const std::string filter = days > 0 ? " AND time_created >= (strftime('%s','now','-" +
                                                  std::to_string(days) + " days')*1000)"
                                            : "";
        // With days = 7 the filter compares time_created with the time 7 days ago in seconds times
        // 1000, that is in milliseconds. Archived sessions are left out of both figures.
        sessions =
            sqlite_query(*sqlite, db,
                         "SELECT COUNT(*) FROM session WHERE time_archived IS NULL" + filter + ";",
                         seams)
                .value_or("0");
        // SUM over no rows is NULL in SQL, which COALESCE turns into 0.
        cost = sqlite_query(*sqlite, db,
                            "SELECT COALESCE(SUM(cost),0) FROM session WHERE time_archived IS "
                            "NULL" +
                                filter + ";",
                            seams)
                   .value_or("0");
    }
    Figures f;
    f.set("tool", "opencode");
    f.set("status", "ok");
    f.set("total_sessions", sessions);
    f.set("total_cost", cost);
    f.set("db_path", db);
    f.set("days_filter", days_filter(days));
    return f;
}

Figures extract_claude_stats(int32_t days) {
    const std::string dir = at_home(data_rel("claude"));
    if (!base::is_directory(dir)) return no_data("claude", "No data dir at " + shown("claude"));
    int64_t sessions = 0, projects = 0;
    for (const auto& entry : base::list_directory(dir).value_or(std::vector<std::string>{})) {
        const std::string sub = path_join(dir, entry);
        if (!base::is_directory(sub)) continue;
        // Only *.jsonl names directly in the subdirectory count, and one without any is not a
        // project: folders with 3, 0 and 2 such files give 5 sessions and 2 projects.
        int64_t n = 0;
        for (const auto& name : base::list_directory(sub).value_or(std::vector<std::string>{}))
            if (ends_with_jsonl(name)) ++n;
        if (n > 0) {
            ++projects;
            sessions += n;
        }
    }
    Figures f;
    f.set("tool", "claude");
    set_count(f, sessions);
    f.set("total_projects", std::to_string(projects));
    f.set("data_dir", dir);
    f.set("days_filter", days_filter(days));
    return f;
}

Figures extract_cursor_stats() {
    const std::string dir = at_home(data_rel("cursor"));
    if (!base::is_directory(dir)) return no_data("cursor", "No data dir at " + shown("cursor"));
    int64_t transcripts = 0, projects = 0;
    for (const auto& entry : base::list_directory(dir).value_or(std::vector<std::string>{})) {
        const std::string sub = path_join(path_join(dir, entry), "agent-transcripts");
        if (!base::is_directory(sub)) continue;
        // Unlike in the claude reader, a project counts as soon as its agent-transcripts directory
        // exists, even with no transcript in it.
        ++projects;
        for (const auto& name : base::list_directory(sub).value_or(std::vector<std::string>{}))
            if (ends_with_jsonl(name)) ++transcripts;
    }
    Figures f;
    f.set("tool", "cursor");
    f.set("status", transcripts > 0 ? "ok" : "no_data");
    f.set("total_transcripts", std::to_string(transcripts));
    f.set("total_projects", std::to_string(projects));
    f.set("data_dir", dir);
    return f;
}

Figures extract_windsurf_stats() {
    // The first place that exists wins, even when nothing in it matches; later ones are not added
    // to it.
    for (auto rel : data_rels("windsurf")) {
        const std::string dir = at_home(rel);
        if (base::is_directory(dir))
            return counted_dir("windsurf", dir, {"*.jsonl", "*.json"}, 100);
    }
    return no_data("windsurf", "No windsurf data dir");
}

Figures extract_copilot_stats(const InsightsSeams& seams) {
    const std::string db = at_home(data_rel("copilot"));
    if (!base::is_file(db)) return no_data("copilot", "No session store at " + shown("copilot"));
    // Stays 0 when sqlite3 is missing or the query fails, which set_count then reports as no_data.
    int64_t count = 0;
    if (auto sqlite = sqlite3_program())
        if (auto out = sqlite_query(*sqlite, db, "SELECT COUNT(*) FROM sessions;", seams))
            count = base::lenient_int(*out);
    Figures f;
    f.set("tool", "copilot");
    set_count(f, count);
    f.set("data_dir", db);
    return f;
}

Figures extract_codex_stats() {
    const std::string dir = at_home(data_rel("codex"));
    if (!base::is_directory(dir)) return no_data("codex", "No codex dir at " + shown("codex"));
    return counted_dir("codex", dir, {"*.jsonl", "*.json"});
}

Figures extract_pi_stats() {
    const std::string dir = at_home(data_rel("pi"));
    if (!base::is_directory(dir)) return no_data("pi", "No pi skills dir");
    Figures f = counted_dir("pi", dir, {"skill.md"});
    // installed_skills sits between the count and the directory.
    Figures out;
    // Copies the figures one by one, because a later set would put installed_skills after
    // data_dir. The find cannot come back empty here, as counted_dir always sets total_sessions.
    for (const auto& [k, v] : f) {
        if (k == "data_dir") out.set("installed_skills", *f.find("total_sessions"));
        out.set(k, v);
    }
    return out;
}

Figures extract_muse_stats() {
    const std::string dir = at_home(data_rel("muse"));
    if (!base::is_directory(dir)) return no_data("muse", "No muse dir");
    return counted_dir("muse", dir, {"*.json"});
}

}  // namespace quillmesh::core::diag
