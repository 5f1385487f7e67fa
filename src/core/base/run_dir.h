// Creating a new run's directory under an id made from the time.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "core/base/below_root.h"
#include "core/base/dir.h"
#include "platform/clock/clock.h"
#include "platform/result.h"

namespace quillmesh::core::base {

// What to do when the directory of an id exists already.
enum class RunIdClash {
    // Try the ids of the following seconds at once: never waits, though the id may then lie
    // ahead of the clock.
    next_second,
    // Wait for the clock's next second and try the id made then.
    wait_for_next_second,
};

struct RunDirPolicy {
    RunIdClash on_clash = RunIdClash::wait_for_next_second;
    int attempts = 3;
    mode_t mode = 0777;
};

struct NewRunDir {
    std::string id;
    std::string path;
    // The directory made, open, when made below a root: the run's files go through it.
    DirHandle dir;
};

// The error code when every attempt met a directory that exists already; the message is then
// the last path tried. Any other failure has code 0 and reads "<path>: <reason>".
inline constexpr int kRunIdsTaken = 1;

// A claim of each id taken elsewhere before its directory is made, so that no kill finds the
// directory without the claim: `take` claims the id (false: it is taken, the next id is
// tried; an error ends the call), `give_back` drops a claim whose directory could not be
// made.
struct RunIdClaim {
    std::function<Result<bool>(const std::string& id)> take;
    std::function<void(const std::string& id)> give_back;
};

// Makes `parent` when missing, then parent/<id_of(time)> exclusively, so that no run ever
// writes into another's. With `below`, a directory that `parent` lies below, every directory
// from there on is reached without following a link, a link among them fails the call with
// "<path of the link>: a link, never followed", and the new directory is returned open.
// With a `claim`, each id is claimed before its directory is made.
Result<NewRunDir> create_run_dir_by_path(
    const std::string& parent, const std::function<std::string(platform::clock::TimePoint)>& id_of,
    const RunDirPolicy& policy, const std::string& below = "", const RunIdClaim& claim = {});

// A new run's folder made through a handle.
struct MadeRunDir {
    std::string id;
    Dir dir;
};

// The same below the open folder `parent` (which exists): parent/<id_of(time)> is made
// exclusively in the handle and returned open. Failures read "<path>: <reason>"; ids all
// taken fail with kRunIdsTaken and the last path tried.
Result<MadeRunDir> create_run_dir(
    const Dir& parent, const std::function<std::string(platform::clock::TimePoint)>& id_of,
    const RunDirPolicy& policy, const RunIdClaim& claim = {});

}  // namespace quillmesh::core::base
