// Install, update and uninstall over HTTP: the direct actions, the previews and reviewed
// actions, the Copilot project routes and the receipts listing.
#pragma once

#include <functional>
#include <string>

#include "core/base/command_result.h"
#include "server/bodies.h"
#include "server/http/ctx.h"

namespace quillmesh::server {

struct App;

// One install, update or removal that the server tracks with a pair of events. Whatever it
// needs is captured when it is made; it is called once.
using InstallAction = std::function<core::CommandResult()>;

// Publishes "install.started", runs the action, publishes "install.finished" with its
// outcome, and returns the answer body. The caller holds the install lock.
CmdResp run_install_action(App& app, const std::string& action, const InstallAction& run);

void install(App& app, Ctx& ctx);
void update(App& app, Ctx& ctx);
void uninstall_route(App& app, Ctx& ctx);
void install_preview(App& app, Ctx& ctx);
void install_reviewed(App& app, Ctx& ctx);
void uninstall_preview(App& app, Ctx& ctx);
void uninstall_reviewed(App& app, Ctx& ctx);
void copilot_project_install_preview(App& app, Ctx& ctx);
void copilot_project_install_reviewed(App& app, Ctx& ctx);
void install_receipts(App& app, Ctx& ctx);

}  // namespace quillmesh::server
