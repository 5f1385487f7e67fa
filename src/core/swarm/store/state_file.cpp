/*
 * Turns a run's state.json into a SwarmStateFile and back, and decides whether the run has used up
 * its budget. Reading goes from the file's text through decode_swarm_state, where nested member
 * callbacks fill one record and share one error; the loaders on top differ only in how they report
 * a missing, refused or unreadable file. Writing encodes the whole record in a fixed member order
 * and replaces the file while the run's lock is held. The budget check works on a loaded record:
 * it picks the limits that count, then compares them with the stored consumption and the time
 * since created_at.
 */
#include "core/swarm/store/state_file.h"

#include <chrono>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/store/run_store.h"
#include "platform/clock/clock.h"
#include "platform/json/record_reader.h"

namespace quillmesh::core::swarm {

namespace {

using platform::json::JsonDecodeError;
using platform::json::Kind;
using platform::json::RecordDoc;

// Keys of state.json are compared and stored decoded.
bool read_decoded_object(const RecordDoc& d, size_t p, size_t end, JsonDecodeError& err,
                         auto&& member) {
    return platform::json::read_object(d, p, end, err, member, true);
}

// Null empties the map, while an object adds to what the map already holds. If the same map member
// appears twice in the file, the second object's entries are therefore merged into the first's,
// and a later null discards them all.
bool read_map(const RecordDoc& d, size_t p, size_t end, StringMap& out, JsonDecodeError& err) {
    if (d.kind_at(p) == Kind::Null) {
        out = StringMap{};
        return true;
    }
    return read_decoded_object(d, p, end, err, [&](const std::string& key, size_t v, size_t vend) {
        // One value that is no string fails the whole document, not just its entry: err is set and
        // false stops the read.
        if (d.kind_at(v) != Kind::String) {
            err = d.expected(v, vend, "string");
            return false;
        }
        out.set(key, d.decode_string(v, vend));
        return true;
    });
}

// Members that are absent leave the matching field of b as it was, so a partial budget object is
// accepted.
bool read_budget(const RecordDoc& d, size_t p, size_t end, Budget& b, JsonDecodeError& err) {
    return read_decoded_object(d, p, end, err, [&](const std::string& key, size_t v, size_t vend) {
        using platform::json::read_double;
        using platform::json::read_int32;
        if (key == "max_total_tokens") return read_int32(d, v, vend, b.max_total_tokens, err);
        if (key == "max_cost_usd") return read_double(d, v, vend, b.max_cost_usd, err);
        if (key == "max_wall_seconds") return read_int32(d, v, vend, b.max_wall_seconds, err);
        if (key == "max_concurrency") return read_int32(d, v, vend, b.max_concurrency, err);
        // An unknown member is passed over, not refused. It is not kept either, so the next
        // rewrite of the state leaves it out.
        return true;
    });
}

bool read_consumed(const RecordDoc& d, size_t p, size_t end, BudgetConsumed& c,
                   JsonDecodeError& err) {
    return read_decoded_object(d, p, end, err, [&](const std::string& key, size_t v, size_t vend) {
        if (key == "total_tokens")
            return platform::json::read_int32(d, v, vend, c.total_tokens, err);
        if (key == "total_cost") return platform::json::read_double(d, v, vend, c.total_cost, err);
        return true;
    });
}

// The inner callback's false passes out through the object and then the list, and both write to
// the same err, so one badly typed field in one worktree refuses the whole state.
bool read_worktrees(const RecordDoc& d, size_t p, size_t end, std::vector<SwarmWorktree>& out,
                    JsonDecodeError& err) {
    return platform::json::read_list(
        d, p, end, out, err, [&](size_t v, size_t vend, SwarmWorktree& w) {
            return read_decoded_object(
                d, v, vend, err, [&](const std::string& key, size_t m, size_t mend) {
                    using platform::json::read_text;
                    if (key == "role") return read_text(d, m, mend, w.role, err);
                    if (key == "branch") return read_text(d, m, mend, w.branch, err);
                    if (key == "path") return read_text(d, m, mend, w.path, err);
                    if (key == "exists")
                        return platform::json::read_bool(d, m, mend, w.exists, err);
                    return true;
                });
        });
}

// The order of members in the file does not matter, and none is required here: what is absent
// keeps the default that decode_swarm_state started from.
bool read_state(const RecordDoc& d, size_t p, size_t end, SwarmStateFile& s, JsonDecodeError& err) {
    return read_decoded_object(d, p, end, err, [&](const std::string& key, size_t v, size_t vend) {
        using platform::json::read_text;
        if (key == "version") return platform::json::read_int32(d, v, vend, s.version, err);
        // Each text member is paired with the field it fills. A new one also needs its line in
        // operator== and in the encoder, or it would be read but lost on the next write.
        for (auto [name, field] : {std::pair{"run_id", &s.run_id},
                                   {"recipe", &s.recipe},
                                   {"backend", &s.backend},
                                   {"runner", &s.runner},
                                   {"model_profile", &s.model_profile},
                                   {"run_state", &s.run_state},
                                   {"created_at", &s.created_at},
                                   {"task", &s.task}})
            if (key == name) return read_text(d, v, vend, *field, err);
        if (key == "budget") return read_budget(d, v, vend, s.budget, err);
        if (key == "budget_consumed") return read_consumed(d, v, vend, s.budget_consumed, err);
        for (auto [name, field] : {std::pair{"personas", &s.personas},
                                   {"policy", &s.policy},
                                   {"person_bindings", &s.person_bindings},
                                   {"role_runners", &s.role_runners},
                                   {"role_models", &s.role_models}})
            if (key == name) return read_map(d, v, vend, *field, err);
        if (key == "active_roles")
            return platform::json::read_string_list(d, v, vend, s.active_roles, err);
        if (key == "worktrees") return read_worktrees(d, v, vend, s.worktrees, err);
        return true;
    });
}

}  // namespace

// Budget is compared field by field and the maps through their entries, so a field added to either
// the state or Budget goes unnoticed until it is added here too. Costs are compared exactly,
// without a tolerance.
bool operator==(const SwarmStateFile& a, const SwarmStateFile& b) {
    auto budget_eq = [](const Budget& x, const Budget& y) {
        return x.max_total_tokens == y.max_total_tokens && x.max_cost_usd == y.max_cost_usd &&
               x.max_wall_seconds == y.max_wall_seconds && x.max_concurrency == y.max_concurrency;
    };
    return a.version == b.version && a.run_id == b.run_id && a.recipe == b.recipe &&
           a.backend == b.backend && a.runner == b.runner && a.model_profile == b.model_profile &&
           a.run_state == b.run_state && a.created_at == b.created_at && a.task == b.task &&
           budget_eq(a.budget, b.budget) && a.budget_consumed == b.budget_consumed &&
           a.personas.entries == b.personas.entries && a.policy.entries == b.policy.entries &&
           a.active_roles == b.active_roles &&
           a.person_bindings.entries == b.person_bindings.entries &&
           a.role_runners.entries == b.role_runners.entries &&
           a.role_models.entries == b.role_models.entries && a.worktrees == b.worktrees;
}

// Writes only the value: inside an object the caller must have written the key first, as
// encode_swarm_state does with w.key.
void write_string_map(platform::json::Writer& w, const StringMap& map) {
    w.begin_object();
    for (const auto& [k, v] : map) w.member(k, v);
    w.end_object();
}

std::string encode_string_map(const StringMap& map) {
    platform::json::Writer w(catalogue_json_options());
    write_string_map(w, map);
    return w.take();
}

void write_budget_consumed(platform::json::Writer& w, const BudgetConsumed& c) {
    w.begin_object()
        .member("total_tokens", c.total_tokens)
        .member("total_cost", c.total_cost)
        .end_object();
}

// Adds members to an object the caller has already opened and must close itself. Changing the
// order here changes the text of every document built with it.
void write_run_identity(platform::json::Writer& w, const SwarmStateFile& s) {
    w.member("run_id", s.run_id)
        .member("recipe", s.recipe)
        .member("backend", s.backend)
        .member("runner", s.runner)
        .member("model_profile", s.model_profile)
        .member("run_state", s.run_state)
        .member("created_at", s.created_at)
        .member("task", s.task);
}

// The version is written as the record holds it. A record that came through decode_swarm_state
// holds 2, so a file read as version 1 is written back as 2; a record built by hand must have its
// version set by whoever builds it.
std::string encode_swarm_state(const SwarmStateFile& s) {
    platform::json::Writer w(catalogue_json_options());
    w.begin_object().member("version", s.version);
    write_run_identity(w, s);
    w.key("budget");
    write_budget(w, s.budget);
    w.key("budget_consumed");
    write_budget_consumed(w, s.budget_consumed);
    w.key("personas");
    write_string_map(w, s.personas);
    w.key("policy");
    write_string_map(w, s.policy);
    w.member("active_roles", s.active_roles);
    w.key("person_bindings");
    write_string_map(w, s.person_bindings);
    w.key("role_runners");
    write_string_map(w, s.role_runners);
    w.key("role_models");
    write_string_map(w, s.role_models);
    w.key("worktrees").begin_array();
    for (const auto& t : s.worktrees)
        w.begin_object()
            .member("role", t.role)
            .member("branch", t.branch)
            .member("path", t.path)
            .member("exists", t.exists)
            .end_object();
    w.end_array();
    w.end_object();
    return w.take();
}

// Decoding starts from a default record, so a file without a version arrives at the check below
// with 0. Versions 0 and 1 pass and become 2, while 3 fails with "unsupported state version 3".
Result<SwarmStateFile> decode_swarm_state(std::string_view text) {
    platform::json::ParseOptions options;
    options.skip_bom = false;
    // An escaped half of a surrogate pair standing alone makes the document fail instead of being
    // let through as text.
    options.lone_surrogate_error = true;
    auto decoded = platform::json::decode(text, "", SwarmStateFile{}, read_state, options);
    if (!decoded.ok()) return Result<SwarmStateFile>::failure(decoded.error.message, 1);
    SwarmStateFile s = std::move(*decoded.value);
    if (s.version > kSwarmStateVersion)
        return Result<SwarmStateFile>::failure(
            "unsupported state version " + std::to_string(s.version), 1);
    // Raised only after the check above; set any earlier, it would hide a version that is too new.
    s.version = kSwarmStateVersion;
    return s;
}

Result<std::optional<SwarmStateFile>> load_swarm_state(const std::string& run_dir) {
    using R = Result<std::optional<SwarmStateFile>>;
    const std::string path = base::path_join(run_dir, "state.json");
    auto file = base::read_regular_file(path, kSwarmRecordMaxBytes);
    // This test must come before the next one: it separates a file that is there but cannot be
    // read, which is a failure, from a path where nothing was found, which is an empty result.
    if (!file && !base::read_found_nothing(file))
        return R::failure(
            "Cannot read the run's state: " + path + ": " + base::read_failure_text(file), 1);
    if (!file || file.text->empty()) return std::optional<SwarmStateFile>();
    auto state = decode_swarm_state(*file.text);
    // The decoder's message is dropped here, so a malformed file or one of version 3 gives callers
    // the same empty result as no file, and require_swarm_state answers "Run not found".
    if (!state) return std::optional<SwarmStateFile>();
    return std::optional<SwarmStateFile>(std::move(*state));
}

Result<SwarmStateFile> require_swarm_state(const std::string& run_dir, const std::string& run_id) {
    auto state = load_swarm_state(run_dir);
    // Two layers are tested in turn: first the Result, whose error is passed on unchanged, then
    // the optional inside it, which may be empty even on success.
    if (!state) return state.error();
    if (!*state) return Result<SwarmStateFile>::failure("Run not found: " + run_id, 1);
    return std::move(**state);
}

std::optional<SwarmStateFile> read_swarm_state(const std::string& run_dir) {
    auto state = load_swarm_state(run_dir);
    if (!state) return std::nullopt;
    // The inner optional is returned as it is, so it may still be empty after a successful load.
    return std::move(*state);
}

// The run folder is opened with create set, so writing a state makes the folder when it is
// missing.
Status write_swarm_state(const std::string& run_dir, const SwarmStateFile& state,
                         const base::FsService& fs) {
    auto run = open_swarm_run_dir(run_dir, true, fs.disk);
    if (!run) return Status::failure(run.message(), 1);
    return write_swarm_state(*run, state);
}

Status write_swarm_state(const base::Dir& run, const SwarmStateFile& state) {
    // Held until the function returns, so it covers the write. The lock is re-entrant, which lets
    // a caller that already holds it around a longer change call this without blocking itself.
    base::FileLock lock = lock_swarm_run(run);
    if (!lock.held()) return lock.status();
    return run.write_atomic("state.json", encode_swarm_state(state) + "\n");
}

// The clock is read once and the same value stands in for an unreadable created_at, so that case
// gives exactly 0 and the wall limit is not reached. Fractions of created_at are rounded down: a
// run created at 10:00:00.9 counts from 10:00:00.
int64_t swarm_wall_seconds(const SwarmStateFile& state) {
    const int64_t now = platform::clock::unix_seconds(platform::clock::now());
    const auto created = platform::clock::parse_utc_datetime(
        state.created_at, platform::clock::DateTimeForm::rfc3339);
    const int64_t then =
        created ? std::chrono::floor<std::chrono::seconds>(created->time_since_epoch()).count()
                : now;
    return now - then;
}

// max_total_tokens alone decides, and the budgets are never mixed: a state with 0 tokens and a
// cost limit of 5 gets the recipe's whole budget, and its 5 is not used. A negative token limit
// keeps the state's own budget but switches the token check off.
Budget effective_budget(const SwarmStateFile& state) {
    return state.budget.max_total_tokens != 0 ? state.budget : recipe_budget(state.recipe);
}

// None means either that no limit was reached or that no state could be loaded. A caller that must
// tell these apart loads the state itself and passes it to the other overload.
std::optional<std::string> check_budget(const std::string& run_dir) {
    auto state = read_swarm_state(run_dir);
    if (!state) return std::nullopt;
    return check_budget(*state);
}

std::optional<std::string> check_budget(const SwarmStateFile& state) {
    const Budget limits = effective_budget(state);
    const int64_t elapsed = swarm_wall_seconds(state);
    const BudgetConsumed& used = state.budget_consumed;
    // Reaching a limit counts as exhausting it: with a limit of 1000 tokens, 999 used passes and
    // 1000 does not. A limit of 0 or less switches its own check off and leaves the other two
    // working.
    const bool tokens = limits.max_total_tokens > 0 && used.total_tokens >= limits.max_total_tokens;
    const bool cost = limits.max_cost_usd > 0.0 && used.total_cost >= limits.max_cost_usd;
    // A created_at in the future makes elapsed negative, which stays below every limit above 0.
    const bool wall = limits.max_wall_seconds > 0 && elapsed >= limits.max_wall_seconds;
    // One reached limit is enough, and the result does not say which of the three it was.
    if (tokens || cost || wall) return std::string("budget_exhausted");
    return std::nullopt;
}

}  // namespace quillmesh::core::swarm
