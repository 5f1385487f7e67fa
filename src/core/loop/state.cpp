#include "core/loop/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>

#include "core/base/data_root.h"
#include "core/base/file_lock.h"
#include "core/base/file_read.h"
#include "core/base/fs_service.h"
#include "core/base/leftovers.h"
#include "core/base/numbers.h"
#include "core/base/paths.h"
#include "core/base/rewrite_text_file.h"
#include "core/base/run_dir.h"
#include "core/base/strings.h"
#include "core/loop/definition.h"
#include "core/loop/names.h"
#include "platform/clock/clock.h"
#include "platform/fs/disk.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::loop {

namespace {

constexpr std::uint64_t kMaxStateBytes = 1 << 20;
constexpr std::int32_t kMaxTotal = std::numeric_limits<std::int32_t>::max();

// Totals stop at the largest 32-bit value instead of wrapping below a budget.
void add_saturating(std::int32_t& total, std::int64_t value) {
    const std::int64_t sum = static_cast<std::int64_t>(total) + value;
    total = sum > kMaxTotal ? kMaxTotal : static_cast<std::int32_t>(sum);
}

// A signed decimal prefix held at the 32-bit limits; 0 when no digit can be read.
std::int32_t leading_int(std::string_view s) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > static_cast<std::int64_t>(kMaxTotal) + 1)
            v = static_cast<std::int64_t>(kMaxTotal) + 1;
    }
    if (negative) v = -v;
    if (v > kMaxTotal) return kMaxTotal;
    if (v < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// The first run of digits in s, held at the largest 32-bit value; none when s has no digit.
std::optional<std::int32_t> first_digit_run(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == s.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        v = v * 10 + (s[i] - '0');
        if (v > kMaxTotal) v = kMaxTotal;
    }
    return static_cast<std::int32_t>(v);
}

std::string state_path(const std::string& loop_dir) {
    return base::path_join(loop_dir, "STATE.md");
}

bool is_builtin(const std::string& loop_dir) {
    return base::is_embedded_src(loop_dir);
}

// A trace line longer than this keeps only its start: the fields read from a line stand
// at its front, and a runaway line must not be held whole.
constexpr std::size_t kMaxTraceLineBytes = 1u << 20;

// The tokens a trace line reports by its kind.
std::int64_t line_tokens(std::string_view line) {
    const std::string kind = trace_line_field(line, "kind");
    if (kind == "token_usage") {
        std::int32_t total = trace_line_int(line, "total_tokens");
        return total < 1 ? trace_line_int(line, "total") : total;
    }
    if (kind == "prompt" || kind == "completion")
        return static_cast<std::int64_t>(trace_line_int(line, "prompt_tokens")) +
               trace_line_int(line, "completion_tokens");
    return 0;
}

// <loop>/.run_totals: the sums of every run's trace, kept so that a run reads no past trace. A
// hint only: it counts while the traces on disk are the ones it was summed from, and a missing
// or damaged file is written again from the traces.
constexpr std::string_view kSharesHeader = "quillmesh loop totals 2\n";
constexpr std::uint64_t kMaxSharesBytes = 64u << 20;

constexpr std::string_view kSharesName = ".run_totals";

// One run's share: the tokens it spent, counted on the day its first line names, and its wall
// seconds.
struct RunShare {
    std::string day = "*";  // "*" counts on every day; any text that is no date never counts
    std::int32_t tokens = 0;
    std::int32_t wall = 0;
};

RunShare read_run_share(const std::string& trace) {
    RunShare share;
    bool first = true;
    (void)for_each_file_line(trace, [&](std::string_view line) {
        if (!base::trim(line).empty()) {
            if (first) {
                first = false;
                const std::string ts = trace_line_field(line, "ts");
                if (!ts.empty()) share.day = ts.size() >= 10 ? ts.substr(0, 10) : "-";
                if (share.day.find('\t') != std::string::npos) share.day = "-";
            }
            add_saturating(share.tokens, line_tokens(line));
        }
        if (line.size() < 6) return;
        if (line.find("\"wall\"") == std::string_view::npos &&
            line.find("wall_used") == std::string_view::npos)
            return;
        for (std::string_view key : {"\"wall\":", "\"wall_used\":", "\"duration\":"}) {
            const auto at = line.find(key);
            if (at == std::string_view::npos) continue;
            if (auto v = first_digit_run(base::trim(line.substr(at + key.size()))))
                add_saturating(share.wall, *v);
        }
    });
    return share;
}

// The stamp of one trace as it is on disk: a rename gives a new inode, a write a new size or
// time. Mixed so that the sum over all traces changes when any trace does.
std::uint64_t trace_stamp(const struct stat& st) {
    std::uint64_t h = static_cast<std::uint64_t>(st.st_ino) * 0x9e3779b97f4a7c15u ^
                      static_cast<std::uint64_t>(st.st_size) * 0xc2b2ae3d27d4eb4fu ^
                      static_cast<std::uint64_t>(base::stat_mtime_ns(st)) * 0x165667b19e3779f9u;
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9u;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebu;
    return h ^ (h >> 31);
}

// What the file holds: the number of traces and the sum of their stamps, which must match the
// traces on disk for the rest to count, their wall seconds and their tokens by the day each
// run's first line names ("*": every day).
struct Shares {
    std::uint64_t traces = 0;
    std::uint64_t stamps = 0;
    std::int64_t wall = 0;
    std::map<std::string, std::int64_t> tokens;

    void add(const struct stat& st, const RunShare& share) {
        ++traces;
        stamps += trace_stamp(st);
        wall += share.wall;
        if (share.tokens > 0) tokens[share.day] += share.tokens;
    }

    std::string text() const {
        std::string out(kSharesHeader);
        out += "traces\t" + std::to_string(traces) + "\t" + std::to_string(stamps) + "\n";
        out += "wall\t" + std::to_string(wall) + "\n";
        for (const auto& [day, n] : tokens)
            out += "tokens\t" + day + "\t" + std::to_string(n) + "\n";
        return out;
    }

    // None when the file is missing or is not one this program wrote.
    static std::optional<Shares> load(const base::Dir& loop) {
        const base::FileRead r =
            loop.read_file(kSharesName, kMaxSharesBytes, base::AtName::follow_inside);
        if (!r) return std::nullopt;
        std::string_view text = *r.text;
        if (text.substr(0, kSharesHeader.size()) != kSharesHeader) return std::nullopt;
        text.remove_prefix(kSharesHeader.size());
        Shares s;
        bool counted = false;
        bool walled = false;
        while (!text.empty()) {
            const std::size_t end = text.find('\n');
            if (end == std::string_view::npos) return std::nullopt;
            std::string_view line = text.substr(0, end);
            text.remove_prefix(end + 1);
            std::string_view f[4];
            std::size_t fields = 0;
            for (; fields < 4 && !line.empty(); ++fields) {
                const std::size_t tab = line.find('\t');
                f[fields] = line.substr(0, tab);
                line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
            }
            std::int64_t n = 0;
            if (fields == 3 && f[0] == "traces" && !counted && base::exact_number(f[1], s.traces) &&
                base::exact_number(f[2], s.stamps)) {
                counted = true;
            } else if (fields == 2 && f[0] == "wall" && !walled &&
                       base::exact_number(f[1], s.wall) && s.wall >= 0) {
                walled = true;
            } else if (fields == 3 && f[0] == "tokens" && !f[1].empty() &&
                       base::exact_number(f[2], n) && n >= 0) {
                if (!s.tokens.emplace(std::string(f[1]), n).second) return std::nullopt;
            } else {
                return std::nullopt;
            }
        }
        if (!counted || !walled) return std::nullopt;
        return s;
    }
};

std::int32_t held(std::int64_t v) {
    return v > kMaxTotal ? kMaxTotal : static_cast<std::int32_t>(v);
}

// Visits each run's trace with its status taken before any read; a trace that cannot be looked
// at cannot be read either and adds nothing.
bool for_each_trace(const std::string& loop_dir,
                    const std::function<void(const std::string&, const struct stat&)>& trace) {
    const std::string runs = base::path_join(loop_dir, "runs");
    const std::string lead = base::path_join_lead(runs);
    std::string path;
    return base::for_each_directory_entry(runs, [&](std::string_view name) {
        path.assign(lead).append(name).append("/trace.jsonl");
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) trace(path, st);
    });
}

}  // namespace

base::ReadFailure for_each_file_line(const std::string& path,
                                     const std::function<void(std::string_view)>& line) {
    std::string pending;
    bool after_cr = false;
    auto take = [&](std::string_view piece) {
        for (char c : piece) {
            if (c == '\n' && after_cr) {
                after_cr = false;
                continue;
            }
            after_cr = c == '\r';
            if (c == '\n' || c == '\r') {
                line(pending);
                pending.clear();
            } else if (pending.size() < kMaxTraceLineBytes) {
                pending.push_back(c);
            }
        }
    };
    const base::ReadFailure failure = base::stream_regular_file(path, take);
    if (!pending.empty()) line(pending);
    return failure;
}

std::string state_md_text(const LoopState& s) {
    std::string text = "---\nlast_run: " + s.last_run + "\nlast_run_status: " + s.last_run_status +
                       "\nlast_run_id: " + s.last_run_id +
                       "\nruns_today: " + std::to_string(s.runs_today) + "\npending: []\n";
    if (s.escalations.empty()) {
        text += "escalations: []\n";
    } else {
        text += "escalations:\n";
        for (const auto& e : s.escalations) text += "  - " + e + "\n";
    }
    return text + "---\n\n";
}

LoopState parse_state_md_text(std::string_view text) {
    LoopState s;
    bool in_escalations = false;
    for (const auto& raw : split_loop_lines(text)) {
        const std::string t = base::trim(raw);
        auto rest = [&](std::string_view key) {
            return base::trim(std::string_view(t).substr(key.size()));
        };
        if (t.starts_with("last_run:")) {
            s.last_run = rest("last_run:");
        } else if (t.starts_with("last_run_status:")) {
            s.last_run_status = rest("last_run_status:");
        } else if (t.starts_with("last_run_id:")) {
            s.last_run_id = rest("last_run_id:");
        } else if (t.starts_with("runs_today:")) {
            s.runs_today = leading_int(rest("runs_today:"));
        } else if (t.starts_with("escalations:")) {
            in_escalations = rest("escalations:") != "[]";
        } else if (in_escalations && t.starts_with("- ")) {
            s.escalations.push_back(base::trim(std::string_view(t).substr(2)));
        } else if (t == "---") {
            in_escalations = false;
        }
    }
    return s;
}

LoopState read_state_md(const std::string& loop_dir) {
    if (is_builtin(loop_dir)) return {};
    auto r = base::read_regular_file(state_path(loop_dir), kMaxStateBytes);
    return r ? parse_state_md_text(*r.text) : LoopState{};
}

Result<LoopState> load_state_md(const base::Dir& loop) {
    const std::string path = loop.path_of("STATE.md");
    base::FileLock lock = base::FileLock::on(loop);
    // A link at the name is followed while it stays inside the workspace.
    auto r = loop.read_file("STATE.md", kMaxStateBytes, base::AtName::follow_inside);
    if (r) return parse_state_md_text(*r.text);
    if (r.failure == base::ReadFailure::link) return Result<LoopState>::failure(r.link);
    if (r.failure == base::ReadFailure::open && r.error_number == ENOENT) return LoopState{};
    return Result<LoopState>::failure(path + ": " + base::read_failure_text(r));
}

namespace {

// A link at STATE.md's name is followed while it stays inside the workspace, as every file
// below it is; one leading out is refused, naming it.
base::RewriteOutcome rewrite_state(const base::Dir& loop, const base::TextChange& change) {
    return base::rewrite_text_file(loop, "STATE.md", kMaxStateBytes, change,
                                   base::LinkAtFile::follow_within_root);
}

}  // namespace

Result<bool> reserve_run_slot(const base::Dir& loop, std::int32_t limit, bool force) {
    bool reserved = false;
    const auto outcome = rewrite_state(
        loop, [&](const std::optional<std::string>& old) -> std::optional<std::string> {
            LoopState s = old ? parse_state_md_text(*old) : LoopState{};
            const std::int32_t today = runs_today_on(s, platform::clock::today());
            if (today >= limit && !force) return std::nullopt;
            reserved = true;
            // The stamp dates the count; the run's end fills in its status and id.
            s.last_run = platform::clock::now_stamp();
            s.runs_today = today < INT32_MAX ? today + 1 : today;
            return state_md_text(s);
        });
    if (!outcome.ok())
        return Result<bool>::failure(base::rewrite_failure_text(outcome, loop.path_of("STATE.md")));
    return reserved;
}

Status write_state_md(const base::Dir& loop, const std::string& last_run,
                      const std::string& last_run_status, const std::string& last_run_id,
                      std::int32_t runs_today, const std::vector<std::string>& escalations) {
    LoopState s{last_run, last_run_status, last_run_id, runs_today, escalations};
    const auto outcome =
        rewrite_state(loop, [&](const std::optional<std::string>&) -> std::optional<std::string> {
            return state_md_text(s);
        });
    if (outcome.ok()) return ok_status();
    return Status::failure(base::rewrite_failure_text(outcome, loop.path_of("STATE.md")), 1);
}

Status update_state_md(const base::Dir& loop, const std::function<void(LoopState&)>& change) {
    const auto outcome = rewrite_state(
        loop, [&](const std::optional<std::string>& old) -> std::optional<std::string> {
            LoopState s = old ? parse_state_md_text(*old) : LoopState{};
            change(s);
            return state_md_text(s);
        });
    if (outcome.ok()) return ok_status();
    return Status::failure(base::rewrite_failure_text(outcome, loop.path_of("STATE.md")), 1);
}

std::int32_t runs_today_on(const LoopState& state, const std::string& today) {
    const std::string& last = state.last_run;
    if (last.empty() || last == "never") return state.runs_today;
    if (last.size() > 9 && last.substr(0, 10) != today) return 0;
    return state.runs_today;
}

std::int32_t count_runs(const std::string& loop_dir) {
    if (is_builtin(loop_dir)) return 0;
    const std::string runs = base::path_join(loop_dir, "runs");
    if (!base::is_directory(runs)) return 0;
    const auto entries = base::list_directory(runs);
    if (!entries) return 0;
    return entries->size() > static_cast<std::size_t>(kMaxTotal)
               ? kMaxTotal
               : static_cast<std::int32_t>(entries->size());
}

std::string trace_line_field(std::string_view line, std::string_view key) {
    const std::string needle = "\"" + std::string(key) + "\":\"";
    const auto at = line.find(needle);
    if (at == std::string_view::npos) return "";
    const auto start = at + needle.size();
    const auto end = line.find('"', start);
    if (end == std::string_view::npos) return "";
    return std::string(line.substr(start, end - start));
}

std::int32_t trace_line_int(std::string_view line, std::string_view key) {
    const std::string needle = "\"" + std::string(key) + "\":";
    const auto at = line.find(needle);
    if (at == std::string_view::npos) return 0;
    return first_digit_run(base::trim(line.substr(at + needle.size()))).value_or(0);
}

namespace {

// The totals file is a hint: one not written leaves the old one, whose stamps no longer match
// the traces, so the next run sums them again. Said, so a failed step is never silent.
void note_unsaved_totals(const base::Dir& loop, const Status& kept) {
    if (!kept)
        std::fprintf(
            stderr, "[loop] note: totals %s not updated (%s); the next run sums the traces again\n",
            loop.path_of(kSharesName).c_str(), kept.message().c_str());
}

// The totals from the traces; with the loop's folder, under its lock, the summary of the
// traces is read and kept up to date.
LoopTotals totals_of(const std::string& loop_dir, const base::Dir* loop) {
    LoopTotals totals;
    if (is_builtin(loop_dir)) return totals;
    std::optional<base::FileLock> lock;
    if (loop) lock.emplace(base::FileLock::on(*loop));
    Shares on_disk;
    if (!for_each_trace(loop_dir, [&](const std::string&, const struct stat& st) {
            ++on_disk.traces;
            on_disk.stamps += trace_stamp(st);
        }))
        return totals;
    std::optional<Shares> shares;
    if (loop) shares = Shares::load(*loop);
    if (!shares || shares->traces != on_disk.traces || shares->stamps != on_disk.stamps) {
        // Written again from the traces: a run was added or removed by hand, or a trace changed.
        shares.emplace();
        (void)for_each_trace(loop_dir, [&](const std::string& path, const struct stat& st) {
            shares->add(st, read_run_share(path));
        });
        if (lock && lock->held())
            note_unsaved_totals(*loop, loop->write_atomic(kSharesName, shares->text()));
    }
    const std::string today = platform::clock::today();
    std::int64_t tokens = 0;
    for (const auto& [day, n] : shares->tokens)
        if (day == "*" || day == today) tokens += n;
    totals.tokens_today = held(tokens);
    totals.wall = held(shares->wall);
    return totals;
}

}  // namespace

LoopTotals loop_totals(const base::Dir& loop) {
    return totals_of(loop.path(), &loop);
}

void note_run_trace(const base::Dir& loop, const base::Dir& run) {
    base::FileLock lock = base::FileLock::on(loop);
    auto st = run.stat_followed("trace.jsonl");
    if (!lock.held() || !st) return;
    // Without the file the next totals write it from every trace; a trace already counted
    // makes the sum of stamps differ from the traces on disk, which has the same effect.
    std::optional<Shares> shares = Shares::load(loop);
    if (!shares) return;
    shares->add(*st, read_run_share(run.path_of("trace.jsonl")));
    note_unsaved_totals(loop, loop.write_atomic(kSharesName, shares->text()));
}

std::int32_t total_tokens_for_loop(const std::string& loop_dir) {
    return totals_of(loop_dir, nullptr).tokens_today;
}

std::int32_t total_wall_for_loop(const std::string& loop_dir) {
    return totals_of(loop_dir, nullptr).wall;
}

namespace {

// The holders of a loop's slots live in one directory of their own, named by run id, so a run
// looks at the runs that may have been killed, never at every past run.
constexpr std::string_view kHoldersName = ".holders";

bool has_run_end(const std::string& trace) {
    bool ended = false;
    (void)for_each_file_line(trace, [&](std::string_view line) {
        if (line.find("\"kind\":\"run_end\"") != std::string_view::npos) ended = true;
    });
    return ended;
}

// The temporary files an ended run left in its folder and in the folders in it (the gate's
// shim among them); links are never entered.
void sweep_run_temporaries(const base::Dir& run) {
    run.sweep_temp_files();
    for (const auto& name : run.list().value_or(std::vector<std::string>{})) {
        const auto st = run.stat(name);
        if (!st || !S_ISDIR(st->st_mode)) continue;
        if (auto sub = run.open(name)) sub->sweep_temp_files();
    }
}

// Whether the run `run_id` is still under way: its holder names a process that has not ended
// (or one that cannot be told, which a person must look at).
bool run_still_held(const std::string& loop_dir, const std::string& run_id) {
    const std::string holder =
        base::path_join(base::path_join(loop_dir, std::string(kHoldersName)), run_id);
    const auto read = base::read_regular_file(holder, 64);
    if (!read) return read.failure != base::ReadFailure::open || read.error_number != ENOENT;
    const auto mark = base::parse_process_mark(base::trim(*read.text));
    return !mark || !base::process_mark_gone(*mark);
}

}  // namespace

RunSlotHold& RunSlotHold::operator=(RunSlotHold&& other) noexcept {
    if (this != &other) {
        drop();
        holders_ = std::move(other.holders_);
        name_ = std::move(other.name_);
        other.name_.clear();
    }
    return *this;
}

RunSlotHold::~RunSlotHold() {
    drop();
}

void RunSlotHold::drop() {
    if (name_.empty()) return;
    if (auto gone = holders_.remove(name_); !gone) {
        // A holder left behind is settled by the next run once this process has ended; it is
        // named, so a failed step is never silent.
        std::fprintf(stderr, "[loop] note: holder %s not removed (%s); the next run settles it\n",
                     holders_.path_of(name_).c_str(), gone.message().c_str());
    }
    name_.clear();
}

HeldRunDir make_held_run_dir(const base::Dir& loop) {
    HeldRunDir out;
    auto holders = loop.make(kHoldersName);
    if (!holders) {
        out.error = holders.message();
        return out;
    }
    auto runs = loop.make("runs");
    if (!runs) {
        out.error = runs.message();
        return out;
    }
    base::RunIdClaim claim;
    std::string unclaimed;  // the written holder's temporary name while no id holds it
    std::string lost;       // why no holder could be written again
    auto write_holder = [&] {
        return holders->write_temp("holder", base::process_mark_text(base::this_process_mark()));
    };
    auto written = write_holder();
    if (!written) {
        out.error = written.message();
        return out;
    }
    unclaimed = *written;
    claim.take = [&](const std::string& id) -> Result<bool> {
        if (unclaimed.empty()) return Result<bool>::failure(lost, 0);
        auto moved = holders->rename_noreplace(unclaimed, *holders, id);
        if (moved) {
            auto again = holders->dup();
            if (!again) return Result<bool>::failure(again.message(), 0);
            out.hold = RunSlotHold(std::move(*again), id);
            unclaimed.clear();
            return true;
        }
        if (moved.error().code == EEXIST) return false;
        return Result<bool>::failure(moved.message(), 0);
    };
    // The next id is tried with a holder written anew; without one, its take fails.
    claim.give_back = [&](const std::string&) {
        out.hold = RunSlotHold();
        auto again = write_holder();
        if (again)
            unclaimed = *again;
        else
            lost = again.message();
    };
    constexpr base::RunDirPolicy policy{base::RunIdClash::next_second, 120, 0755};
    auto made = base::create_run_dir(*runs, platform::clock::compact_stamp, policy, claim);
    if (!unclaimed.empty()) {
        if (auto gone = holders->remove(unclaimed); !gone) {
            // A dead writer's temporary file, swept by the next command of the family.
        }
    }
    if (made) {
        out.id = made->id;
        out.path = made->dir.path();
        out.at = std::move(made->dir);
        return out;
    }
    out.hold = RunSlotHold();
    out.error = made.error().code == base::kRunIdsTaken ? runs->path() + ": no free run id"
                                                        : made.message();
    return out;
}

std::vector<std::string> settle_killed_runs(const base::Dir& loop) {
    std::vector<std::string> unsettled;
    auto holders = loop.open(kHoldersName);
    if (!holders) return unsettled;
    std::vector<std::string> held;  // run ids
    for (const auto& name : holders->list().value_or(std::vector<std::string>{})) {
        // A holder not yet moved into place is a temporary file, swept as such.
        if (!name.starts_with('.') && base::write_temp_owner(name) == 0) held.push_back(name);
    }
    if (held.empty()) return unsettled;
    // One settler at a time, so a killed run is recorded once.
    base::FileLock lock = base::FileLock::on(loop);
    if (!lock.held()) return unsettled;
    auto runs = loop.open("runs");
    for (const auto& run_id : held) {
        const auto read = holders->read_file(run_id, 64, base::AtName::follow_inside);
        if (!read) continue;
        const auto mark = base::parse_process_mark(base::trim(*read.text));
        // A mark we cannot read names no process we could wait for; it stays for a person.
        if (!mark || !base::process_mark_gone(*mark)) continue;
        // Opened from the loop's folder: a run folder that is a link leading out is left alone.
        auto run = runs ? runs->open(run_id) : Result<base::Dir>(runs.error());
        if (!run && run.error().code != ENOENT) {
            // Not gone, only out of reach now: the holder stays for a later settler.
            unsettled.push_back("Run " + run_id +
                                " killed, its folder cannot be opened: " + run.message());
            continue;
        }
        if (run) {
            sweep_run_temporaries(*run);
            const std::string trace = run->path_of("trace.jsonl");
            if (!run->exists("trace.jsonl") || !has_run_end(trace)) {
                const std::string line =
                    "{\"kind\":\"run_end\",\"status\":\"failed\",\"reason\":\"killed\","
                    "\"run_id\":" +
                    platform::json::quote(run_id, platform::json::gate_escapes) + "}\n";
                if (Status ended =
                        run->append("trace.jsonl", line, {}, base::AtName::follow_inside);
                    !ended) {
                    // The holder stays, so the next settler tries again.
                    unsettled.push_back("Run " + run_id +
                                        " killed, its end not recorded: " + ended.message());
                    continue;
                }
                note_run_trace(loop, *run);
            }
        }
        if (Status gone = holders->remove(run_id); !gone) {
            // Found again by the next settler, which sees the run_end and only removes it.
            unsettled.push_back("Run " + run_id + " settled, its holder left: " + gone.message());
        }
    }
    return unsettled;
}

LoopAuditCounts audit_loop_dir(const std::string& loop_dir) {
    LoopAuditCounts counts;
    if (is_builtin(loop_dir)) return counts;
    const std::string runs = base::path_join(loop_dir, "runs");
    (void)base::for_each_directory_entry(runs, [&](std::string_view name) {
        const std::string run = base::path_join(runs, std::string(name));
        if (!base::is_directory(run)) return;
        bool ended = false;
        (void)for_each_file_line(base::path_join(run, "trace.jsonl"), [&](std::string_view line) {
            // Tokens of every run, whatever its day: the audit looks at the loop's whole life.
            add_saturating(counts.tokens, line_tokens(line));
            if (line.find("\"kind\":\"run_end\"") == std::string_view::npos) return;
            ended = true;
            if (line.find("\"status\":\"completed\"") != std::string_view::npos)
                add_saturating(counts.completed, 1);
            else
                add_saturating(counts.failed, 1);
        });
        // A run that ended without recording its end (its trace could not be written) failed.
        if (!ended && !run_still_held(loop_dir, std::string(name)))
            add_saturating(counts.failed, 1);
    });
    return counts;
}

LoopAuditCounts audit_loop_dir(const base::Dir& loop) {
    std::vector<std::string> unsettled = settle_killed_runs(loop);
    LoopAuditCounts counts = audit_loop_dir(loop.path());
    counts.unsettled = std::move(unsettled);
    return counts;
}

void sweep_loop_temporaries(const base::Dir& workspace) {
    if (auto loops = workspace.open("loops")) {
        loops->sweep_temp_files();
        for (const auto& name : loops->list().value_or(std::vector<std::string>{})) {
            if (!is_joinable_loop_name(name)) continue;
            auto loop = loops->open(name);
            if (!loop) continue;
            loop->sweep_temp_files();
            if (auto holders = loop->open(kHoldersName)) holders->sweep_temp_files();
        }
    }
    if (auto workflows = workspace.open(".github/workflows")) workflows->sweep_temp_files();
}

}  // namespace quillmesh::core::loop
