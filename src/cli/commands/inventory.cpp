// The `inventory` command: its help page and run.
#include "cli/commands/commands.h"

#include "cli/dispatch.h"
#include "core/catalog/catalog.h"

namespace quillmesh::cli::commands {

namespace {

const char* const kInventory = R"(Usage: quillmesh inventory [--json]

List canonical skills, agents, and products from the quillmesh tree.

  --json  Structured CommandResult JSON (counts in data)

Set QUILLMESH_ROOT to the checkout or wheel data directory if auto-detect fails.
)";

}  // namespace

std::string inventory_help_page() {
    return kInventory;
}

// The arguments are left unnamed because the command takes none. A failed load is reported as a
// missing root and returns before the inventory is read; on success its ready text is passed along
// beside the structured result.
int run_inventory_command(const CommandArgs&, OutputMode mode) {
    auto inventory = core::catalog::load_inventory();
    if (!inventory) return report_missing_root(inventory.error().message, mode);
    return render_escaped(core::catalog::inventory_result(*inventory), mode, inventory->text);
}

}  // namespace quillmesh::cli::commands
