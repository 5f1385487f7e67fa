// `memory`: the knowledge store below a workspace's knowledge/ directory. Every verb answers
// with a MemoryReport; memory_result turns it into the command's result.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/command_result.h"
#include "core/base/fs_service.h"
#include "core/base/knowledge.h"
#include "core/base/rewrite_text_file.h"
#include "core/memory/entry.h"
#include "platform/result.h"

namespace quillmesh::core::memory {

struct MemoryOptions {
    std::string subcommand;
    std::string workspace;   // empty: discover
    std::string entry_type;  // add: learning, process or todo
    std::string title;       // add: the process topic
    std::string content;     // add: the entry text; search falls back to it
    std::string query;       // search words; the command line fills it like content
    std::int32_t stale_after = 0;
    bool fix = false;
    bool show_done = false;
};

using MemoryReport = Report;

// Store readers never load more than this from one knowledge file.
using base::knowledge_file_cap;

inline constexpr std::string_view learnings_header = "| Date | Learning | Context |";
inline constexpr std::string_view todo_marker = "<!-- Add pending items with date added -->";

// Never fails: every outcome is a report. `fs` carries the disk of the store writes.
MemoryReport run_memory(const MemoryOptions& options, const base::FsService& fs = {});
CommandResult memory_result(const MemoryReport& report);
MemoryReport memory_write_err(const std::string& error);

// A failed rewrite of a knowledge file in the store's words: a link leading out of knowledge/
// is "path outside knowledge/: <why>" (the routes tell that refusal by its "outside"); any
// other failure names the file and the step.
std::string knowledge_rewrite_error(const base::RewriteOutcome& out, const std::string& path);

// Removes the temporary files that dead writers left in the store's folders below the
// workspace's handle; each writing verb and route starts with it.
void sweep_store_temp_files(const base::Dir& ws);

// Inserts `row` at the top of the table under `header`; a missing table is added at the end.
std::string insert_table_row(std::string_view text, std::string_view header, std::string_view row);

// The file name stem of a process titled `title`.
std::string process_slug(std::string_view title);

// Every ".md" file below dir at any depth, byte-sorted per directory, depth first. Links to
// directories are followed, but never back into a directory of the current walk, and
// nothing whose real path lies outside dir (or `within`) is entered or listed.
std::vector<std::string> list_md_files(const std::string& dir);
std::vector<std::string> list_md_files(const std::string& dir, const std::string& within);

// Every line of the memory files (list_memory_md_files) whose lower-cased text holds the
// lower-cased query, in listing and line order, read below the workspace's handle by the rule
// its writers follow. The query comes trimmed and not empty.
MemorySearchResponse search_memory_files(const base::Dir& ws, const std::string& query);

// How long the author lookup may run git before its process group is killed.
inline constexpr std::chrono::milliseconds author_lookup_limit{2000};
// The author of the last commit that touched rel_path in the workspace's git checkout: "" with
// no ".git", no git on PATH, a git that fails or runs too long, and any answer that is not one
// line of 1 to 128 bytes.
std::string last_commit_author(const std::string& workspace, const std::string& rel_path);

// Replaces the text of the existing entry file `rel` ("knowledge/...") below the workspace's
// handle, under its folder's lock. Errors: "memory file not found", "write failed: " and the
// failure naming the file, "path outside knowledge/: " and the link.
Status replace_memory_file(const base::Dir& ws, const std::string& rel, const std::string& content);
// Moves the entry file `rel` from knowledge/<folder>/ to knowledge/archive/<folder>/ under its
// folder's lock, never over a file already there; returns the new path relative to the
// workspace. Errors: "already archived", "memory file not found", "write failed: " and the
// failure naming the path, "path outside knowledge/: " and the link.
Result<std::string> archive_memory_file(const base::Dir& ws, const std::string& rel);

MemoryReport memory_search(const std::string& knowledge_dir, const MemoryOptions& options);
MemoryReport memory_inject(const std::string& knowledge_dir);
MemoryReport memory_review(const std::string& workspace, const std::string& knowledge_dir,
                           std::int32_t stale_after, bool fix);

struct ReviewFindings;
// A review whose findings are gathered and whose report is written on demand: its message
// can run to millions of lines (every contradiction is printed), so a caller that can write
// it as it is made never needs to hold it.
struct MemoryReviewRun {
    std::shared_ptr<const ReviewFindings> findings;

    // The report without its message.
    MemoryReport head() const;
    // The message, in pieces that join to exactly the report's message. At most
    // `contradiction_limit` contradiction blocks are written; the issue count stays whole.
    void write_message(const std::function<void(std::string_view)>& write,
                       std::size_t contradiction_limit = SIZE_MAX) const;
    MemoryReport report(std::size_t contradiction_limit = SIZE_MAX) const;
};
MemoryReviewRun gather_memory_review(const std::string& workspace, const std::string& knowledge_dir,
                                     std::int32_t stale_after, bool fix);
// What run_memory does for a review with these options, before the report is written: the
// gathered review, or the report it answers instead (no workspace).
std::variant<MemoryReviewRun, MemoryReport> start_memory_review(const MemoryOptions& options);

}  // namespace quillmesh::core::memory
