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
    bool stood = false;          // it stood before the run
    bool holds_entries = false;  // a folder that stood with something in it
};

// The distinct places of a clean run's writes: each written path and every folder between
// its root and it, once per folded name; of many files in one folder only a few. Names that
// vary per run and did not stand before the run cannot be met again and are left out (the
// folders above them are kept); so are links standing in the fixture (a registered project's
// link) and the roots themselves. A place below folders the fixture lacks is kept: a cloned
// tree can hold the whole chain, so the planter makes the missing folders first.
std::vector<Place> distinct_places(const std::vector<TracedWrite>& writes, const Sandbox& before);

enum class Plant { Outside, Inside };

// How a link is planted at a place: where it leads, how its target is written, and whether
// a folder it leads to that would be new (or stood empty) holds a sentinel or nothing (git,
// for one, refuses a folder that holds anything, so an empty one shows what a full one hides).
struct PlantForm {
    Plant plant = Plant::Outside;
    bool absolute = false;
    bool sentinel = true;
};

// The form's part of a finding's kind: "outside", "inside-absolute", "outside-empty", ...
std::string form_kind(const PlantForm& form);

// Every form a place can be planted with: out and inside, relative and absolute, and for a
// folder without entries an empty victim and one holding a sentinel. A file the command makes
// has no copy inside to lead to.
std::vector<PlantForm> place_forms(const Place& place);

struct PlannedPlant {
    Place place;
    PlantForm form;
};

// The plants of a row. `every`: each form of each place. Otherwise each place once with a
// link leading out (to an empty folder where one would be new) and once with one inside, the
// two texts, relative and absolute, taken in turn from place to place; then, at the first
// place that takes it, a form for what the row has not tried yet: a link out and one inside
// written relative and absolute, and a link out to a new folder empty and holding a sentinel.
std::vector<PlannedPlant> plan_plants(const std::vector<Place>& places, bool every);

// What a rerun with a link planted did, judged against the rule: nothing set down as a
// finding when it held.
struct Outcome {
    bool ran = true;  // false: this plant does not apply to the place
    bool finding = false;
    std::string what;  // what happened, for the report
};

// Puts the link at the place in a freshly prepared sandbox, reruns the row and judges. The
// folders above the place that the fixture lacks are made first, as real folders. A victim
// outside holds what stood at the place (or, for a place the command makes, a sentinel file
// or a folder, empty or with one); any change to it, its bytes or its times, is a write
// through. An absolute link to a copy inside is written with the root as the row reaches it
// (through a linked path, where it does). `strict`: openat2 is unavailable, so every link
// below a root must be refused (or, at a file's name, replaced by a whole-file write).
Outcome plant_and_run(const Scenario& row, Sandbox& sandbox, const Place& place,
                      const PlantForm& form, bool strict);

// Each entry below `path` (and it) with its kind, size, time of change and, for a file, its
// bytes: a write of the same bytes shows too.
std::string tree_snapshot(const std::string& path);

// A finding's key as known_findings.txt lists it: "<row> | <place> | <kind>".
std::string finding_key(const std::string& row, const std::string& place, const std::string& kind);
// The keys of known_findings.txt (comments and blank lines left out).
std::set<std::string> known_findings();

}  // namespace quillmesh::testing::scenarios
