// The tracer and the planter over the scenario rows: the places a row's run writes below its
// roots (read from strace's record), and the outcome of a link put at each of them.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "scenario_table.h"

namespace quillmesh::testing::scenarios {

enum class PlaceKind { File, Folder };
// How the command wrote a file there: added to its end, replaced it whole, or made it new
// (failing when the name is taken).
enum class WriteMode { None, Append, Whole, Exclusive };

// One write call below a root, as strace saw it.
struct TracedWrite {
    std::string root;  // "ws", "project", "checkout"
    std::string rel;   // below the root, lexically normal
    std::string call;  // "openat", "mkdirat", "renameat2" ...
    PlaceKind kind = PlaceKind::File;
    WriteMode mode = WriteMode::None;
    bool removed = false;  // unlinked, or renamed away
};

// Every write below one of the sandbox's roots in the trace folder (one file per process).
// Writes inside a git repository's own `.git` folder are git's business and left out.
std::vector<TracedWrite> traced_writes(const std::string& trace_dir, const Sandbox& sandbox);

// A name with what varies per run (ids, dates, process ids, temporary suffixes) folded to one
// pattern: "runs/s20260314T091502Z/plan.md" -> "runs/<stamp>/plan.md".
std::string fold(const std::string& rel);

// A place the planter puts links at: a written path or a folder between its root and it.
struct Place {
    std::string root;
    std::string rel;     // as written in the clean run
    std::string folded;  // fold(rel)
    PlaceKind kind = PlaceKind::File;
    WriteMode mode = WriteMode::None;
};

// The distinct places of a clean run's writes: each written path and every folder between
// its root and it, once per folded name; of many files in one folder only a few. Names that
// vary per run and did not stand before the run cannot be met again and are left out (the
// folders above them are kept); so are links standing in the fixture (a registered project's
// link), the roots themselves, and places whose folder does not stand before the run (a link
// there would need the folder made first, which changes what the command meets).
// `in_new_folders`: places below folders the command makes are kept too.
std::vector<Place> distinct_places(const std::vector<TracedWrite>& writes, const Sandbox& before,
                                   bool in_new_folders = false);

enum class Plant { Outside, Inside };

// What a rerun with a link planted did, judged against the rule: nothing set down as a
// finding when it held.
struct Outcome {
    bool ran = true;  // false: this plant does not apply to the place
    bool finding = false;
    std::string what;  // what happened, for the report
};

// Puts the link at the place in a freshly prepared sandbox, reruns the row and judges. A
// victim outside holds what stood at the place (or, for a place the command makes, a sentinel
// file or a folder with one); any change to it, its bytes or its times, is a write through.
// `strict`: openat2 is unavailable, so every link below a root must be refused (or, at a
// file's name, replaced by a whole-file write).
Outcome plant_and_run(const Scenario& row, Sandbox& sandbox, const Place& place, Plant plant,
                      bool strict);

// A finding's key as known_findings.txt lists it: "<row> | <place> | <kind>".
std::string finding_key(const std::string& row, const std::string& place, const std::string& kind);
// The keys of known_findings.txt (comments and blank lines left out).
std::set<std::string> known_findings();

}  // namespace quillmesh::testing::scenarios
