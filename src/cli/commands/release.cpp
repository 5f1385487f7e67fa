// The retired `release` command: its notice, which is also its help page.
#include "cli/commands/commands.h"

#include "cli/run.h"
#include "core/base/identity.h"

namespace quillmesh::cli::commands {

std::string release_notice() {
    return std::string("release — Generate release artifacts (removed from ") +
           core::base::kImplementationName +
           "; #527).\n\nMaintainer artifact generation belongs in GitHub Actions / "
           "docs/RELEASING.md, not the runtime CLI.\n\nSee " +
           core::base::disposition_doc() + ".\n";
}

std::string release_help_page() {
    return release_notice();
}

int run_release_command(const CommandArgs&, OutputMode) {
    // A fixed notice in every mode; the command is retired, so it always fails.
    write_stdout(release_notice());
    return 1;
}

}  // namespace quillmesh::cli::commands
