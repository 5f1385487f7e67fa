/*
 * Takes one handoff request through a chain of steps that may each refuse, queues it as a record
 * and then alerts the receiving role. swarm_handoff_create runs the steps on a single
 * HandoffCreate object; earlier steps fill its run id, run folder, state and record, and later
 * ones read them, so the order cannot be changed freely. Budget, artifact, commit, audit and
 * round-trip checks come before the record is written. Once it is queued, a failure no longer
 * withdraws it but is collected into the final report.
 */
#include "core/swarm/verbs/handoff_create.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/swarm/catalogue/recipe_json.h"
#include "core/swarm/catalogue/recipes.h"
#include "core/swarm/sessions/sessions.h"
#include "core/swarm/sessions/worktrees.h"
#include "core/swarm/store/handoffs.h"
#include "core/swarm/store/run_store.h"
#include "core/swarm/store/state_file.h"
#include "core/swarm/store/trace_target.h"
#include "platform/crypto/sha256.h"
#include "platform/fs/disk.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::swarm {

namespace {

constexpr auto kGitTimeout = std::chrono::seconds(5);
// The size test uses a strict "greater than": an artifact of exactly 1000000 bytes passes and one
// of 1000001 is refused.
constexpr long long kMaxArtifactBytes = 1000000;
// Compared with the number of earlier blocking feedbacks between the same two roles, so the first
// and second go through and the third is refused.
constexpr int kRoundTripLimit = 2;

// Base of the refusals here. It carries no run_id, because some refusals happen before the id is
// resolved; HandoffCreate::refusal_in_run adds it.
SwarmReport refusal(std::string message) {
    SwarmReport r{false, std::move(message), {}};
    r.data.set("subcommand", "handoff");
    return r;
}

// The cost as the budget message writes it: shortest digits, at least one after the point.
std::string cost_text(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, r.ptr);
    // A whole number comes out of to_chars bare, so 5.0 gives "5" and becomes "5.0", while 2.5 is
    // left as it is. The "e" in the search set spares exponent forms such as "1e+20", and the "n"
    // spares "inf" and "nan", which must not get a ".0".
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

RoleSessionHooks session_hooks() {
    RoleSessionHooks h;
    h.autostart = swarm_autostart_role;
    h.herdr_pane = herdr_role_pane_id;
    // The hook takes run_dir first but swarm_wake_agent takes it last. All six parameters are
    // strings, so a mix-up in this reordering would still compile.
    h.wake = [](const std::string& run_dir, const std::string& run_id, const std::string& role,
                const std::string& backend, const std::string& pane, const std::string& text) {
        return swarm_wake_agent(run_id, role, backend, pane, text, run_dir);
    };
    return h;
}

std::string round_trip_message(int count, const std::string& run_id) {
    return "The reviewer returned blocking feedback " + std::to_string(count) +
           " times. The configured round-trip limit (" + std::to_string(kRoundTripLimit) +
           ") has been reached.\n\nInspect:\n  quillmesh swarm artifacts " + run_id +
           "\n\nChoose:\n  resume with a higher limit\n  escalate to team\n  request human "
           "intervention";
}

std::string audit_message(const std::string& commit) {
    return "AUDIT_REQUIRED: commit handoff " + commit.substr(0, 10) +
           " is challenged (challenge 1).\n\nBefore re-running: re-read the complete task and "
           "referenced sources, trace every\nrequirement and constraint to the committed work, "
           "examine boundaries and failure\ncases, fix every finding, and re-run applicable "
           "checks.\n\nThen re-run the identical handoff create command \u2014 an unchanged "
           "second call\npasses the audit and queues the handoff. Any change (commit, branch, "
           "roles,\npriority, artifact) creates a new challenge.";
}

}  // namespace

RoleSessionHooks& role_session_hooks() {
    // Built on the first call and then shared by the whole process. Callers get a mutable
    // reference, so a replaced hook stays in place for later creates until it is put back.
    static RoleSessionHooks hooks = session_hooks();
    return hooks;
}

Result<std::string> verify_handoff_commit(const std::string& workspace, const std::string& commit) {
    using Out = Result<std::string>;
    // A full id skips rev-parse below, so this is where it gets its one spelling. The audit key
    // hashes the id, and without this the same commit typed in capitals would count as a different
    // handoff.
    const std::string candidate = base::to_lower_ascii(base::trim(commit));
    auto invalid = [&] { return Out::failure("Invalid or ambiguous commit SHA: " + commit, 0); };
    // git would take it for an option.
    if (candidate.starts_with("-")) return invalid();
    std::string resolved = candidate;
    if (!is_full_commit_id(candidate)) {
        // The "^{commit}" suffix makes git follow an annotated tag to its commit and fail on a
        // tree or blob. With --verify, git must come up with exactly one object, so an ambiguous
        // short id ends in a non-zero exit.
        auto r = swarm_git_run(
            workspace, {"rev-parse", "--verify", "--end-of-options", candidate + "^{commit}"},
            kGitTimeout);
        if (r.exit_code != 0) return invalid();
        resolved = base::trim(r.stdout_text);
        if (!is_full_commit_id(resolved)) return invalid();
    }
    // A full id has not been looked up yet, so this is the step that proves the object exists in
    // the repository. It also checks the type: the full id of an annotated tag answers "tag" and
    // is refused, although the tag's short form would have been resolved to its commit above.
    auto t = swarm_git_run(workspace, {"cat-file", "-t", resolved}, kGitTimeout);
    if (t.exit_code != 0 || base::trim(t.stdout_text) != "commit")
        return Out::failure("Commit not found: " + resolved, 0);
    return resolved;
}

std::string handoff_audit_key(const std::string& run_id, const std::string& from_role,
                              const std::string& to_role, const std::string& commit,
                              const std::string& branch, int32_t priority,
                              const std::string& artifact) {
    // The key names the challenge file, so the same request has to hash to the same value on both
    // calls. The caller passes the resolved commit id, which lets a short id on the first call and
    // the full id on the second meet the same challenge.
    return platform::crypto::sha256_hex(run_id + "|" + from_role + "|" + to_role + "|" + commit +
                                        "|" + branch + "|" + std::to_string(priority) + "|" +
                                        artifact);
}

// Works in two calls. The first finds no <key>.json, writes it and refuses; the second finds it,
// renames it to <key>.json.consumed and passes. The file's presence is the whole state of the
// gate, so a third identical call is challenged afresh.
std::optional<SwarmReport> audit_commit_handoff(const std::string& run_dir,
                                                const std::string& run_id,
                                                const std::string& from_role,
                                                const std::string& to_role,
                                                const std::string& commit, const std::string& key) {
    const std::string dir = base::path_join(run_dir, "handoffs", "audit");
    const std::string challenge = base::path_join(dir, key + ".json");
    // Held until the function returns, so that looking for the challenge and then claiming or
    // writing it form one step for other holders of the run lock.
    base::FileLock lock = lock_swarm_run(run_dir);
    if (!lock.held()) {
        SwarmReport r = refusal(lock.error());
        r.data.set("run_id", run_id);
        return r;
    }
    // The audit folder is entered through the run's handle.
    auto run = open_swarm_run_dir(run_dir);
    // If the run folder did not open, its error is carried into audit, so the single test below
    // covers both failures.
    auto audit = run ? run->make("handoffs/audit") : Result<base::Dir>(run.error());
    if (!audit) return refusal("audit gate: cannot create " + dir + ": " + audit.message());
    const std::string name = key + ".json";
    if (audit->stat(name)) {
        // The rename is the claim. It takes <key>.json away, so one challenge lets one create
        // through, and a create that loses the race gets an error here instead of a second pass.
        if (!audit->rename(name, *audit, name + ".consumed")) {
            SwarmReport r = refusal(
                "audit gate: challenge already consumed by a concurrent handoff create \u2014 "
                "re-run to start a fresh challenge");
            r.data.set("run_id", run_id);
            r.data.set("state", "audit_required");
            return r;
        }
        // The claim is not undone when this trace line fails, so the next identical call starts
        // with a new challenge.
        if (Status traced = append_swarm_trace(*run, "audit_passed", key); !traced) {
            SwarmReport r = refusal("audit gate: " + traced.message());
            r.data.set("run_id", run_id);
            return r;
        }
        return std::nullopt;
    }
    // Under this gate only the existence of the file counts; the members written here are not read
    // back when the challenge is claimed.
    platform::json::Writer w(catalogue_json_options());
    w.begin_object()
        .member("challenge", "1")
        .member("commit", commit)
        .member("from", from_role)
        .member("run_id", run_id)
        .member("to", to_role)
        .end_object();
    if (Status written = audit->write_atomic(name, w.take()); !written)
        return refusal("audit gate: cannot write " + challenge + ": " + written.message());
    // The outcome is a refusal either way, so a failed trace line only lengthens the message. The
    // challenge is already on disk and the next identical call can claim it.
    Status traced =
        append_swarm_trace(*run, "audit_required",
                           key + ":" + from_role + "->" + to_role + ":" + commit.substr(0, 10));
    SwarmReport r = refusal(audit_message(commit) + (traced ? "" : "; " + traced.message()));
    r.data.set("run_id", run_id);
    r.data.set("state", "audit_required");
    r.data.set("challenge", "1");
    r.data.set("commit", commit);
    return r;
}

// Best effort: neither a run folder that does not open nor a failed removal is reported to the
// caller, whose handoff must not fail over a leftover file.
void clear_handoff_audit_claim(const std::string& run_dir, const std::string& key) {
    auto run = open_swarm_run_dir(run_dir, false);
    if (!run) return;
    // A claim left behind is harmless: the next challenge of the key renames over it.
    if (Status removed = run->remove("handoffs/audit/" + key + ".json.consumed"); !removed) return;
}

namespace {

// One handoff create: the state its steps share, and the steps in the order they run. A
// step that returns a report has refused, and the create returns that report.
struct HandoffCreate {
    using Refused = std::optional<SwarmReport>;

    // These three are references to the caller's arguments, so the object must not outlive the
    // swarm_handoff_create call that builds it.
    const std::string& workspace;
    const SwarmOptions& o;
    const base::FsService& fs;
    std::string run_id{}, run_dir{};
    SwarmStateFile state{};
    HandoffRecord record{};
    // Stays empty unless the handoff is of type commit; queue_handoff uses it to find the claim to
    // clear.
    std::string audit_key{};
    // Empty until a step takes the lock. For blocking feedback both are held at once on the same
    // run, so lock_swarm_run has to grant the lock again to its holder. A refusal needs no
    // explicit release, since destroying the object drops them.
    std::optional<base::FileLock> count_lock{}, queue_lock{};
    // The lines the trace should have got and did not: the create fails with them.
    std::vector<std::string> untraced{};

    // For lines whose loss must not stop the step in progress. The failure is kept in untraced,
    // and the report built later appends it to its message.
    void trace(const std::string& kind, const std::string& detail) {
        if (Status traced = append_swarm_trace(run_dir, kind, detail, fs); !traced)
            untraced.push_back(traced.message());
    }

    SwarmReport refusal_in_run(std::string message) const {
        SwarmReport r = refusal(std::move(message));
        r.data.set("run_id", run_id);
        return r;
    }

    Refused open_run() {
        auto resolved = swarm_resolve_run_id(workspace, o.run_id);
        if (!resolved) return refusal(resolved.message());
        run_id = *resolved;
        // The id goes into the run folder's path below, so it is checked before any path is built
        // from it.
        if (!swarm_valid_run_id(run_id)) return refusal(swarm_invalid_run_id_message(run_id));

        // Inside a role session an agent speaks only for its own role.
        const std::string session_role = base::env_or_empty("KESTRAVEN_ROLE");
        // When the variable is empty there is no session role to hold the caller to, and --from is
        // not compared with anything.
        if (!session_role.empty() && o.from_role != session_role)
            return refusal("Handoff refused: --from " + o.from_role +
                           " does not match this session's role " + session_role);

        run_dir = swarm_run_dir(workspace, run_id);
        // Opened through the workspace's handle first: a link on the way that leads out
        // refuses the create before anything is read or written.
        auto dir = open_swarm_run_dir(run_dir, false);
        if (!dir && base::is_link_outside(dir.error())) return refusal_in_run(dir.message());
        auto read = require_swarm_state(run_dir, run_id);
        if (!read) return refusal_in_run(read.message());
        state = std::move(*read);
        // A run folder that cannot be opened is refused where its state is read.
        if (Status trace = dir ? check_swarm_trace(*dir, run_dir) : ok_status(); !trace)
            return refusal_in_run(trace.message());
        return std::nullopt;
    }

    // Once check_budget reports an overrun this always refuses. Recording the new run state is a
    // side effect, and its failure only adds to the message.
    Refused refuse_over_budget() {
        if (!check_budget(state)) return std::nullopt;
        {
            base::FileLock lock = lock_swarm_run(run_dir);
            if (!lock.held()) return refusal_in_run(lock.error());
            // Read again under the lock, because the copy in state was taken without it. Writing
            // that older copy back could undo a change another command made in between.
            auto current = read_swarm_state(run_dir);
            // A run whose present state does not allow this transition keeps that state, but the
            // handoff is refused all the same.
            if (current && swarm_can_transition(current->run_state, "budget_exhausted")) {
                current->run_state = "budget_exhausted";
                // The trace line is written only after the state is stored, so the trace does not
                // announce a change that did not reach the disk.
                if (Status written = write_swarm_state(run_dir, *current); !written)
                    untraced.push_back("write state failed: " + written.message());
                else
                    trace("budget_exhausted", run_id);
            }
        }
        const Budget limits = effective_budget(state);
        std::string message =
            "budget_exhausted: run " + run_id +
            " has exceeded budget (max_total_tokens=" + std::to_string(limits.max_total_tokens) +
            " max_cost_usd=" + cost_text(limits.max_cost_usd) +
            " max_wall_seconds=" + std::to_string(limits.max_wall_seconds) + ")";
        for (const auto& why : untraced) message += "; " + why;
        SwarmReport r = refusal_in_run(std::move(message));
        r.data.set("run_state", "budget_exhausted");
        return r;
    }

    Refused attach_artifact() {
        if (o.artifact.empty()) return std::nullopt;
        // The path is validated before it is joined to the run folder and handed to stat, so a
        // rejected path is not looked up at all.
        if (auto checked = validate_artifact_path(run_dir, o.artifact); !checked)
            return refusal(checked.message());
        struct stat st;
        const std::string path = run_dir + "/" + o.artifact;
        // stat follows links, so the size is that of the target. Directories and paths stat cannot
        // read are not judged here, as this test is about size alone.
        if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
            st.st_size > kMaxArtifactBytes)
            return refusal("Artifact too large (" + std::to_string(st.st_size) +
                           " bytes), max 1MB");
        record.artifact = o.artifact;
        return std::nullopt;
    }

    Refused attach_commit() {
        if (o.htype != "commit") return std::nullopt;
        if (o.commit.empty() || o.branch.empty())
            return refusal("commit handoff requires --commit and --branch");
        auto commit = verify_handoff_commit(workspace, o.commit);
        if (!commit) return refusal(commit.message());
        record.commit = *commit;
        record.branch = o.branch;
        // Must come after the commit is resolved, since the key is made from record.commit and not
        // from o.commit as typed.
        audit_key = handoff_audit_key(run_id, o.from_role, o.to_role, record.commit, o.branch,
                                      o.priority, o.artifact);
        return audit_commit_handoff(run_dir, run_id, o.from_role, o.to_role, record.commit,
                                    audit_key);
    }

    // The count and the handoff it lets through are one step for every other create: the
    // run lock is held from the count until the handoff is queued, where the next count sees it.
    Refused count_round_trips() {
        if (o.htype != "feedback" || !o.blocking) return std::nullopt;
        // Set after the type test, so --blocking on any other type of handoff does not reach the
        // record.
        record.blocking = true;
        count_lock.emplace(lock_swarm_run(run_dir));
        if (!count_lock->held()) return refusal_in_run(count_lock->error());
        int count = 0;
        // Finished feedback counts as much as waiting feedback, which is why all three folders are
        // read. Only the same direction matters: with two blocking feedbacks from reviewer to
        // implementer the count is 2 and a third is refused, while those from integrator to
        // implementer add nothing.
        for (const char* state_name : {"queued", "active", "completed"})
            for (const auto& h : list_handoffs(run_dir, state_name))
                if (h.htype == "feedback" && h.blocking && h.from_role == o.from_role &&
                    h.to_role == o.to_role)
                    ++count;
        if (count >= kRoundTripLimit) return refusal(round_trip_message(count, run_id));
        return std::nullopt;
    }

    // The record passes through outbox/ before queued/, with its creation traced in between, so
    // that it is not offered as queued work until the trace shows it. Each failure on the way
    // tries to withdraw the outbox copy.
    Refused queue_handoff() {
        // Held from the write until the record is queued, so a record found in outbox/ under
        // this lock was left there by a create that died.
        queue_lock.emplace(lock_swarm_run(run_dir, fs));
        if (!queue_lock->held()) return refusal_in_run(queue_lock->error());
        (void)requeue_stranded_handoffs(run_dir, fs);
        // Comes after the stranded records are dealt with, so the new record cannot be mistaken
        // for one of them.
        auto written = write_handoff_outbox(run_dir, record, fs);
        if (!written) return refusal("write handoff failed: " + written.message());
        // Bound after the write, because no earlier step here gives the record an id.
        const std::string& id = record.handoff_id;
        // A handoff the trace does not show as created is not created: the record is withdrawn.
        if (Status traced =
                append_swarm_trace(run_dir, "handoff_created",
                                   o.htype + ":" + o.from_role + "->" + o.to_role + ":" + id, fs);
            !traced) {
            std::string message = "handoff not created: " + traced.message();
            if (Status withdrawn = withdraw_handoff_outbox(run_dir, id, fs); !withdrawn)
                message += "; " + withdrawn.message();
            SwarmReport r = refusal_in_run(std::move(message));
            r.data.set("handoff_id", id);
            return r;
        }
        // The claim has done its work once the creation is traced. A create refused before this
        // point leaves the .consumed file in place.
        if (o.htype == "commit") clear_handoff_audit_claim(run_dir, audit_key);
        if (auto queued = move_handoff(run_dir, id, "outbox", "queued", fs); !queued) {
            // Withdrawn, so a retry after this refusal does not queue the same work twice; the
            // trace says so after its handoff_created line.
            std::string message = "queue handoff failed: " + queued.message();
            if (Status withdrawn = withdraw_handoff_outbox(run_dir, id, fs); !withdrawn)
                message += "; " + withdrawn.message();
            else if (Status traced = append_swarm_trace(run_dir, "handoff_withdrawn",
                                                        id + ": " + queued.message(), fs);
                     !traced)
                message += "; " + traced.message();
            SwarmReport r = refusal_in_run(std::move(message));
            r.data.set("handoff_id", id);
            return r;
        }
        // The record is queued by now, so a lost trace line is only noted for the report and
        // nothing is withdrawn.
        trace("handoff_queued", id);
        // Both locks go before wake_recipient runs, so starting or waking a session does not keep
        // other commands waiting for the run.
        queue_lock.reset();
        count_lock.reset();
        return std::nullopt;
    }

    void wake_recipient() {
        // A human, or an empty recipient, has no role session to start or wake.
        if (o.to_role.empty() || o.to_role == "human") return;
        const std::string& id = record.handoff_id;
        RoleSessionHooks& hooks = role_session_hooks();
        SwarmReport started = hooks.autostart(workspace, run_id, state.recipe, o.to_role,
                                              state.runner, state.backend);
        const std::string* skipped = started.data.find("skipped");
        // Only an autostart that reports skipped=true leads on to the wake-up. Any other answer,
        // success or failure, is traced and ends the step, and the handoff stays queued in both
        // cases.
        if (!skipped || *skipped != "true") {
            trace(started.ok ? "handoff_autostart_ok" : "handoff_autostart_failed",
                  o.to_role + ": " + started.message);
            return;
        }
        const std::string text =
            "New " + o.htype + " handoff " + id + " is waiting for you (run " + run_id +
            "): run `quillmesh swarm task next --role " + o.to_role + " --run-id " + run_id +
            "` to accept it and proceed per your protocol. If you are already handling it, "
            "continue.";
        bool woken = true;
        if (state.backend == "herdr" || state.backend == "tmux") {
            // Only herdr needs a pane lookup; for tmux the hook is given an empty pane.
            const std::string pane =
                state.backend == "herdr" ? hooks.herdr_pane(run_id, o.to_role) : "";
            woken = hooks.wake(run_dir, run_id, o.to_role, state.backend, pane, text);
        }
        // A skipped wake traced its own line; the handoff waits in queued/ for the role.
        if (woken) trace("handoff_wake_ok", o.to_role + ": new " + o.htype + " handoff " + id);
    }

    // Completes the handoffs the sender had taken; returns those that could not be.
    std::vector<std::string> complete_sender_handoffs() {
        std::vector<std::string> not_completed;
        for (const auto& taken : list_handoffs(run_dir, "active")) {
            // The sender's own work is what was addressed to it. When reviewer sends feedback to
            // implementer, the active handoffs with to_role reviewer are completed, and those held
            // by other roles are left alone.
            if (taken.to_role != o.from_role || taken.handoff_id.empty()) continue;
            auto completed = move_handoff(run_dir, taken.handoff_id, "active", "completed", fs);
            if (!completed) {
                // Taken by a task complete meanwhile: done all the same.
                if (completed.error().code == kHandoffNotFound) continue;
                // One failure does not stop the loop; the remaining handoffs are still tried and
                // the reasons are reported together.
                not_completed.push_back(taken.handoff_id + ": " + completed.message());
                continue;
            }
            trace("handoff_completed",
                  taken.handoff_id + ":auto:handoff_create:" + record.handoff_id);
        }
        return not_completed;
    }

    SwarmReport created_report(const std::vector<std::string>& not_completed) const {
        const std::string& id = record.handoff_id;
        std::string message = "Handoff " + id + " created: " + o.from_role + " -> " + o.to_role +
                              " (" + o.htype + ")";
        if (!not_completed.empty())
            message += "; completing the sender's active handoff failed: " +
                       base::join_strings(not_completed, "; ");
        for (const auto& why : untraced) message += "; " + why;
        // A false ok does not mean that nothing was queued. If only the handoff_wake_ok line could
        // not be traced, the message still starts with "Handoff <id> created" and ends with the
        // reason, so a blind retry would queue the work twice.
        SwarmReport r{not_completed.empty() && untraced.empty(), std::move(message), {}};
        r.data.set("subcommand", "handoff");
        r.data.set("handoff_id", id);
        r.data.set("type", o.htype);
        r.data.set("from", o.from_role);
        r.data.set("to", o.to_role);
        return r;
    }
};

}  // namespace

SwarmReport swarm_handoff_create(const std::string& workspace, const SwarmOptions& o,
                                 const base::FsService& fs) {
    HandoffCreate c{.workspace = workspace, .o = o, .fs = fs};
    if (auto refused = c.open_run()) return std::move(*refused);
    if (auto refused = c.refuse_over_budget()) return std::move(*refused);

    std::vector<std::string> roles = swarm_recipe_roles(c.state.recipe);
    // Validation needs a list of role names, so a recipe that yields none falls back to these
    // three.
    if (roles.empty()) roles = {"implementer", "reviewer", "integrator"};
    c.record.version = 1;
    c.record.htype = o.htype;
    c.record.from_role = o.from_role;
    c.record.to_role = o.to_role;
    c.record.priority = o.priority;
    if (auto refused = c.attach_artifact()) return std::move(*refused);
    // Has to precede validate_handoff, because it fills the commit and branch of the record being
    // validated. A validation failure after a passed audit therefore costs the claimed challenge.
    if (auto refused = c.attach_commit()) return std::move(*refused);
    if (auto refused = c.count_round_trips()) return std::move(*refused);
    // Runs on the finished record, and for blocking feedback still under count_lock, so the count
    // made above holds until the record is queued.
    if (auto problems = validate_handoff(c.record, c.run_dir, roles); !problems.empty())
        return refusal("Handoff validation failed: " + base::join_strings(problems, "; "));
    if (auto refused = c.queue_handoff()) return std::move(*refused);

    c.wake_recipient();
    // The argument is evaluated before created_report starts, so trace failures from completing
    // the sender's handoffs are already in untraced when the report reads it.
    return c.created_report(c.complete_sender_handoffs());
}

}  // namespace quillmesh::core::swarm
