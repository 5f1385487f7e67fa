// Install over HTTP: the direct action, the preview and reviewed action, the Copilot project
// routes and the receipts listing, and the event pair and install turn that update and
// uninstall share.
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

// Every writer of tool directories, receipts and the data cache takes its turn: the action
// runs and is answered while the lock is free, and 409 answers at once while it is held.
void respond_install_action(App& app, Ctx& ctx, const std::string& action,
                            const InstallAction& run);

void install(App& app, Ctx& ctx);
void install_preview(App& app, Ctx& ctx);
void install_reviewed(App& app, Ctx& ctx);
void copilot_project_install_preview(App& app, Ctx& ctx);
void copilot_project_install_reviewed(App& app, Ctx& ctx);
void install_receipts(App& app, Ctx& ctx);

}  // namespace quillmesh::server
