/*
 * Makes a fresh directory for a run by letting mkdir decide who owns an id: it either creates the
 * directory or reports that it exists, with no separate check to race against. Each attempt
 * derives an id from a time, claims it if the caller asked for claims, then tries the mkdir; only
 * a clash leads to another attempt. One variant takes a parent path, the other an open Dir.
 */
#include "core/base/run_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/base/below_root.h"
#include "core/base/fs_service.h"
#include "core/base/paths.h"

namespace quillmesh::core::base {

Result<NewRunDir> create_run_dir_by_path(
    const std::string& parent, const std::function<std::string(platform::clock::TimePoint)>& id_of,
    const RunDirPolicy& policy, const std::string& below, const RunIdClaim& claim) {
    using Out = Result<NewRunDir>;
    // Stays without a descriptor unless `below` is given; the loop tests fd() to choose between
    // mkdirat in the opened parent and mkdir by path.
    DirHandle at;
    if (below.empty()) {
        if (Status made = FsService{}.ensure_user_dir(parent); !made)
            return Out::failure(made.message());
    } else {
        auto opened = open_dir_below(below, parent, true);
        if (!opened) {
            if (opened.error().code == ELOOP) return Out::failure(opened.message());
            return Out::failure(parent + ": " + opened.message());
        }
        at = std::move(*opened);
    }
    namespace clk = platform::clock;
    const clk::TimePoint start = clk::now();
    std::string last;
    for (int attempt = 0; attempt < policy.attempts; ++attempt) {
        // With next_second, a start at 10:00:05 and 3 attempts try 05, 06 and 07 at once.
        // Otherwise the clock is read afresh after each wait. `id_of` has to give different ids
        // for different seconds, or every attempt meets the same directory.
        const clk::TimePoint t = policy.on_clash == RunIdClash::next_second
                                     ? start + std::chrono::seconds(attempt)
                                     : clk::now();
        NewRunDir run{id_of(t), "", {}};
        run.path = path_join(parent, run.id);
        // Without a `take`, every id counts as claimed and mkdir alone decides.
        const auto claimed = claim.take ? claim.take(run.id) : Result<bool>(true);
        if (!claimed) return Out::failure(claimed.message());
        // An id claimed by someone else counts as a directory that exists already.
        int error = EEXIST;
        if (*claimed) {
            const int rc = at.fd() >= 0 ? ::mkdirat(at.fd(), run.id.c_str(), policy.mode)
                                        : ::mkdir(run.path.c_str(), policy.mode);
            if (rc == 0 && at.fd() >= 0) {
                auto opened = open_dir_at(at, parent, run.id, false);
                if (!opened) return Out::failure(run.path + ": " + opened.message());
                run.dir = std::move(*opened);
            }
            if (rc == 0) return run;
            // Saved before give_back runs, since the callback may change errno.
            error = errno;
            if (claim.give_back) claim.give_back(run.id);
        }
        if (error != EEXIST) return Out::failure(run.path + ": " + std::strerror(error));
        last = run.path;
        // No wait after the last attempt, as nothing would follow it.
        if (policy.on_clash == RunIdClash::wait_for_next_second && attempt + 1 < policy.attempts) {
            const auto now = clk::now();
            // The added millisecond matters on an exact second: at 10:00:05.000 rounding up alone
            // would give the same instant and no sleep, while 05.001 rounds to 06. At 05.300 the
            // sleep is 700 ms.
            const auto next =
                std::chrono::ceil<std::chrono::seconds>(now + std::chrono::milliseconds(1));
            std::this_thread::sleep_for(next - now);
        }
    }
    return Out::failure(last, kRunIdsTaken);
}

// Takes the same steps as create_run_dir_by_path, but the parent must already be open, and the new
// directory is made and opened through that handle.
Result<MadeRunDir> create_run_dir(
    const Dir& parent, const std::function<std::string(platform::clock::TimePoint)>& id_of,
    const RunDirPolicy& policy, const RunIdClaim& claim) {
    using Out = Result<MadeRunDir>;
    namespace clk = platform::clock;
    const clk::TimePoint start = clk::now();
    std::string last;
    for (int attempt = 0; attempt < policy.attempts; ++attempt) {
        const clk::TimePoint t = policy.on_clash == RunIdClash::next_second
                                     ? start + std::chrono::seconds(attempt)
                                     : clk::now();
        const std::string id = id_of(t);
        const auto claimed = claim.take ? claim.take(id) : Result<bool>(true);
        if (!claimed) return Out::failure(claimed.message());
        // An id claimed by someone else counts as a directory that exists already.
        int error = EEXIST;
        // When the claim is refused, mkdirat is skipped and `error` keeps EEXIST, so the loop
        // moves on as for a clash.
        if (*claimed) {
            if (::mkdirat(parent.fd(), id.c_str(), policy.mode) == 0) {
                auto opened = parent.open(id);
                if (!opened) return Out(opened.error());
                return MadeRunDir{id, std::move(*opened)};
            }
            error = errno;
            if (claim.give_back) claim.give_back(id);
        }
        if (error != EEXIST) return Out::failure(parent.path_of(id) + ": " + std::strerror(error));
        last = parent.path_of(id);
        if (policy.on_clash == RunIdClash::wait_for_next_second && attempt + 1 < policy.attempts) {
            const auto now = clk::now();
            const auto next =
                std::chrono::ceil<std::chrono::seconds>(now + std::chrono::milliseconds(1));
            std::this_thread::sleep_for(next - now);
        }
    }
    // Also reached when `attempts` is zero or less; the message is then empty, as no path was
    // tried.
    return Out::failure(last, kRunIdsTaken);
}

}  // namespace quillmesh::core::base
