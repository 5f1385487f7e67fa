/*
 * Pins the whole devcompanion help page, character by character, for both queue layouts. The
 * expected page is rebuilt from a template with three variable parts, and the text under test is
 * compared with it. Any edit to the help wording therefore has to be repeated in the template.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using quillmesh::cli::commands::devcompanion_help_text;

namespace {

// Only the queue mode, queue location and runs location vary. Each raw string after the first
// begins with the line break that ends the inserted value, so that break must stay.
std::string page(const std::string& mode, const std::string& queue, const std::string& runs) {
    return R"TXT(quillmesh devcompanion — background job queue for AI Workspace

Usage:
  quillmesh devcompanion queue <project> [options]   Queue a job
  quillmesh devcompanion run-once [--no-llm]         Run oldest pending job
  quillmesh devcompanion status                      Show all jobs
  quillmesh devcompanion done <job-id>               Mark a job as done
  quillmesh devcompanion sync-todos                  Sync todos from plan.md files
  quillmesh devcompanion llm-status                  Report LLM allowlist/provider

Queue options:
  --template NAME    Job template from templates/jobs/ directory
  --request "..."    Custom request string (required if no --template)
  --id ID            Custom job ID (default: <project>-<timestamp>)

Workspace detection:
  QUILLMESH_WORKSPACE env var, or walk up from CWD looking for .devcompanion/

Queue mode:
  )TXT" + mode +
           R"TXT(
  HARNESS_RUNNER_DIR or HARNESS_DC_HOME or HARNESS_DIR → harness queue under ~/.local/share/morrow-bench/dev-companion

Queue location:
  )TXT" + queue +
           R"TXT(

Runs location:
  )TXT" + runs +
           R"TXT(

Examples:
  quillmesh devcompanion queue my-api --template code-review
  quillmesh devcompanion queue my-api --request "add pagination to GET /users"
  quillmesh devcompanion run-once
  quillmesh devcompanion run-once --no-llm
  quillmesh devcompanion status
  quillmesh devcompanion done my-api-20260804-120000
  quillmesh devcompanion sync-todos
  quillmesh devcompanion llm-status

Alias:
  quillmesh dc <subcommand>
)TXT";
}

TEST(DevcompanionHelp, WorkspaceLayoutShowsTheQueueDirectory) {
    std::string text = devcompanion_help_text(false, "/w/.devcompanion", "/w/.devcompanion/queue",
                                              "/w/.devcompanion/runs");
    EXPECT_EQ(text,
              page("workspace (.json files)", "/w/.devcompanion/queue", "/w/.devcompanion/runs"));
    // Counts lines without using the template, so a line added to both the help and the template
    // is still noticed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 40);
}

// With the base /srv/dc the page shows /srv/dc/queue and the word "ignored" appears nowhere, while
// the runs path is printed as given.
TEST(DevcompanionHelp, HarnessLayoutShowsTheQueueUnderTheBase) {
    // The queue location is derived from the base here, whatever queue text is passed.
    EXPECT_EQ(devcompanion_help_text(true, "/srv/dc", "ignored", "/srv/dc/queue/artifacts"),
              page("harness (.job files)", "/srv/dc/queue", "/srv/dc/queue/artifacts"));
}

}  // namespace
