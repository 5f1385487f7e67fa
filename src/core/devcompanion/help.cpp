/*
 * Builds the usage text from two fixed blocks, with the queue's mode and locations set between
 * them. The configuration is not read here, so the page shows just what the caller passes in.
 */
#include "core/devcompanion/help.h"

#include "core/base/fs_service.h"
#include "core/base/text.h"

namespace quillmesh::core::devcompanion {

namespace {

// Ends with the "Queue mode:" heading and its line feed, so the mode line must be the first thing
// appended after it.
const char* const kHead =
    "quillmesh devcompanion — background job queue for AI Workspace\n"
    "\n"
    "Usage:\n"
    "  quillmesh devcompanion queue <project> [options]   Queue a job\n"
    "  quillmesh devcompanion run-once [--no-llm]         Run oldest pending job\n"
    "  quillmesh devcompanion status                      Show all jobs\n"
    "  quillmesh devcompanion done <job-id>               Mark a job as done\n"
    "  quillmesh devcompanion sync-todos                  Sync todos from plan.md files\n"
    "  quillmesh devcompanion llm-status                  Report LLM allowlist/provider\n"
    "\n"
    "Queue options:\n"
    "  --template NAME    Job template from templates/jobs/ directory\n"
    "  --request \"...\"    Custom request string (required if no --template)\n"
    "  --id ID            Custom job ID (default: <project>-<timestamp>)\n"
    "\n"
    "Workspace detection:\n"
    "  QUILLMESH_WORKSPACE env var, or walk up from CWD looking for .devcompanion/\n"
    "\n"
    "Queue mode:\n";

const char* const kExamples =
    "Examples:\n"
    "  quillmesh devcompanion queue my-api --template code-review\n"
    "  quillmesh devcompanion queue my-api --request \"add pagination to GET /users\"\n"
    "  quillmesh devcompanion run-once\n"
    "  quillmesh devcompanion run-once --no-llm\n"
    "  quillmesh devcompanion status\n"
    "  quillmesh devcompanion done my-api-20260804-120000\n"
    "  quillmesh devcompanion sync-todos\n"
    "  quillmesh devcompanion llm-status\n"
    "\n"
    "Alias:\n"
    "  quillmesh dc <subcommand>\n";

}  // namespace

// In harness mode the queue line is base joined with "queue" and the queue argument is not used,
// so base /b shows /b/queue; in workspace mode queue is shown as given and base is not used.
std::string devcompanion_help_text(bool harness, const std::string& base, const std::string& queue,
                                   const std::string& artifacts) {
    std::string text = kHead;
    text += harness ? "  harness (.job files)\n" : "  workspace (.json files)\n";
    // Printed in both modes, so a workspace user also learns which variables select the harness
    // queue.
    text +=
        "  HARNESS_RUNNER_DIR or HARNESS_DC_HOME or HARNESS_DIR → harness queue under "
        "~/.local/share/morrow-bench/dev-companion\n\n";
    text += "Queue location:\n  ";
    text += harness ? base::path_join(base, "queue") : queue;
    text += "\n\nRuns location:\n  " + artifacts + "\n\n";
    return text + kExamples;
}

}  // namespace quillmesh::core::devcompanion
