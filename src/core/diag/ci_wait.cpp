/*
 * Polls the output of `gh pr checks` and turns its text into an exit code, a log and, for refused
 * arguments, a usage flag. run_ci_wait fetches a listing, classifies it by the words it contains,
 * and either returns or pauses and polls again. One deadline, set at the start, limits both the
 * fetches and the pauses. The log grows with each poll and is returned with the verdict.
 */
#include "core/diag/ci_wait.h"

#include <algorithm>
#include <thread>

#include "core/base/paths.h"
#include "core/base/process_service.h"
#include "core/base/strings.h"
#include "platform/clock/clock.h"
#include "platform/process/child.h"

namespace quillmesh::core::diag {

namespace {

using namespace std::chrono_literals;
namespace clock = platform::clock;

// The underscore counts as part of a word, so "in_progress" is matched whole and "progress" is not
// found inside it.
bool is_word_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

enum class State { fail, pending, pass, unknown };

// The order of the passes is the rule: one failure outweighs everything, and anything pending
// outweighs a pass. A listing with one "pass" line and one "pending" line is therefore still
// pending. Uppercase FAIL matches inside longer words such as FAILED, while lowercase "fail" must
// stand alone.
State classify(const std::string& listing) {
    const auto lines = base::split_lines(listing);
    for (auto line : lines)
        if (ci_has_word(line, "fail") || line.find("FAIL") != std::string_view::npos)
            return State::fail;
    for (const char* w : {"pending", "in_progress", "queued", "waiting"})
        if (ci_has_word(listing, w)) return State::pending;
    for (auto line : lines)
        for (const char* w : {"pass", "success", "SUCCESS"})
            if (ci_has_word(line, w)) return State::pass;
    return State::unknown;
}

}  // namespace

// Tries every occurrence until one has a boundary on both sides. In "bypass pass" the hit at 2 is
// rejected because of the "y" before it, and the one at 7 is accepted.
bool ci_has_word(std::string_view text, std::string_view word) {
    if (word.empty() || text.size() < word.size()) return false;
    for (size_t pos = text.find(word); pos != std::string_view::npos;
         pos = text.find(word, pos + 1)) {
        const bool before_ok = pos == 0 || !is_word_char(text[pos - 1]);
        const size_t end = pos + word.size();
        const bool after_ok = end == text.size() || !is_word_char(text[end]);
        if (before_ok && after_ok) return true;
    }
    return false;
}

std::string ci_fetch_checks(const std::string& repo, const std::string& pr,
                            std::chrono::nanoseconds budget) {
    // A bare name is looked up on PATH only, never in the current directory.
    const std::string gh = platform::process::find_program("gh");
    if (gh.empty() || budget <= 0ns) return "";
    base::RunOptions run;
    run.argv = {gh, "pr", "checks", pr, "--repo", repo};
    run.timeout = budget;
    auto result = base::ProcessService{}.run(run);
    // The exit status is not checked here, because gh also exits non-zero when checks are failing
    // or pending, and that listing is still needed.
    if (!result || result->timed_out) return "";
    return result->stdout_text;
}

CiWaitOutcome run_ci_wait(const std::string& repo, const std::string& pr, int32_t limit,
                          const CiWaitSeams& seams) {
    // gh would read a leading dash as one of its own flags.
    if (repo.empty() || pr.empty() || repo.front() == '-' || pr.front() == '-')
        return {2, "", true};
    const auto deadline = clock::now() + std::chrono::seconds(limit);
    std::string log =
        "[ci-wait] Watching " + repo + "#" + pr + " (timeout=" + std::to_string(limit) + "s)";
    auto pause_for = std::chrono::seconds(15);
    for (;;) {
        const auto now = clock::now();
        if (now >= deadline) return {2, log + "\nTIMEOUT"};
        const std::string listing = ci_fetch_checks(repo, pr, deadline - now);
        // A failed fetch looks the same as a pull request without checks, so both are retried
        // until the deadline.
        if (base::trim(listing).empty()) {
            log += "\n[ci-wait] No checks yet, waiting...";
        } else {
            switch (classify(listing)) {
                case State::fail:
                    return {1, log + "\nFAIL\n" + listing};
                case State::pass:
                    return {0, log + "\nPASS"};
                case State::pending:
                    log += "\n[ci-wait] Still running... " +
                           std::to_string(clock::unix_seconds(deadline) -
                                          clock::unix_seconds(clock::now())) +
                           "s remaining";
                    break;
                case State::unknown:
                    log += "\n[ci-wait] Unknown state, continuing...";
                    break;
            }
        }
        // The wait between polls never runs past the deadline.
        const auto left = deadline - clock::now();
        // The fetch may have used up the remaining time.
        if (left <= 0ns) return {2, log + "\nTIMEOUT"};
        // With a limit of 100 and instant fetches, the pauses are 15, 30 and 55 seconds: the third
        // would be 60 but only 55 remain. The loop then times out without another fetch.
        const auto wait = std::min<std::chrono::nanoseconds>(pause_for, left);
        if (seams.pause)
            seams.pause(wait);
        else
            std::this_thread::sleep_for(wait);
        // Doubles the pause up to a ceiling of one minute: 15, 30, 60, 60.
        pause_for = pause_for < 60s ? std::min(pause_for * 2, std::chrono::seconds(60)) : 60s;
    }
}

}  // namespace quillmesh::core::diag
