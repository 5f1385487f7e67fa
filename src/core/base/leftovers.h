// Sweeping away what processes that died (killed by a signal, or the machine stopped) left
// behind: scratch directories, staging trees, temporary files. Each is named after the
// process id of its maker, which is how a sweep tells a live owner's from a dead one's.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::core::base {

// True when `pid` is another process's id and no process of that id runs any more.
bool process_gone(long pid);

// True when the maker of an entry last changed at `modified` has ended: its process id is
// gone or held by an ended process not yet collected, or now belongs to a process that started
// after the entry was last changed (the id was given again). Never true for this process.
bool maker_gone(long pid, std::time_t modified);

// When process `pid` started, in clock ticks since boot (field 22 of /proc/<pid>/stat); none
// when the process is gone, is a zombie, or its record cannot be read. A pid that the system
// has given to a new process reads with another start time.
std::optional<unsigned long long> process_start_ticks(long pid);

// A process named so that a later reuse of its pid is not mistaken for it.
struct ProcessMark {
    long pid = 0;
    unsigned long long start = 0;
};
ProcessMark this_process_mark();
// True when the marked process has ended (a zombie has) or its pid now names a process with
// another start time. A live process whose record cannot be read counts as the marked one.
bool process_mark_gone(const ProcessMark& mark);
// "<pid>:<start>", as a mark is written into a record or file; none for any other text.
std::string process_mark_text(const ProcessMark& mark);
std::optional<ProcessMark> parse_process_mark(std::string_view text);

// The process id in "<prefix><pid><after>…": one to nine digits, then `after` (for '\0' the
// name ends with the digits); 0 for any other name.
long leftover_pid(std::string_view name, std::string_view prefix, char after);

enum class LeftoverKind {
    any,            // whatever the entry is, removed as a tree (a link as a link)
    own_directory,  // a real directory of this user, removed as a tree; anything else stays
    regular_file,   // a regular file; anything else stays
};

// Removes the entry at `path` when it is of the given kind and its maker `pid` has ended; true
// when it was removed. For a caller that lists the directory itself.
bool remove_leftover(const std::string& path, long pid, LeftoverKind kind);

// Removes the entries of `dir` of the given kind whose maker, the process id `owner_of` reads
// from the entry's name (0: not a leftover), has ended (maker_gone). Returns the paths
// removed, sorted.
std::vector<std::string> sweep_leftovers(const std::string& dir,
                                         const std::function<long(const std::string&)>& owner_of,
                                         LeftoverKind kind);

// The sweep every writer of temporary files runs in the directory it writes into: the regular
// files there whose names `owner_of` recognises as its own temporaries and whose maker has
// ended are removed. So that writing many files into one directory stays linear, one process
// sweeps a directory for one `pattern` (the writer's name for its naming) at most once a
// minute; a call within that time returns nothing.
std::vector<std::string> sweep_temp_files(const std::string& dir, std::string_view pattern,
                                          const std::function<long(const std::string&)>& owner_of);

// Whether `name` carries the mark every temporary file of the program holds: ".tmp"
// (write_atomic's, the outbox writer's, the people store's). A cheap first look for a
// sweep or a listing of a large folder.
inline bool has_temp_mark(std::string_view name) {
    return name.find(".tmp") != std::string_view::npos;
}

// The same sweep in the open directory `dir_fd`, whose path `dir_path` names it (the paths
// returned are joined on it); nothing is reached by path. `owner_of` is asked only of names
// with has_temp_mark.
std::vector<std::string> sweep_temp_files_at(
    int dir_fd, const std::string& dir_path, std::string_view pattern,
    const std::function<long(const std::string&)>& owner_of);

// A temporary file name for `name` that ends with `unique` and never exceeds the longest file
// name the system takes (NAME_MAX): a name too long keeps its start, cut on a character
// boundary, then "~" and eight hex digits of the whole name, so two long names stay apart.
std::string temp_name_within_limit(std::string_view name, std::string_view unique);
// The same for the last component of `path`.
std::string temp_path_within_limit(std::string_view path, std::string_view unique);

}  // namespace quillmesh::core::base
