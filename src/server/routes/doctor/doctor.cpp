/*
 * Serves the doctor's report and its repair through one helper that differs only in the `fix`
 * option. The repair passes a different guard and must also hold the install turn while it runs;
 * the plain report takes no turn.
 */
#include "server/routes/doctor/doctor.h"

#include "core/diag/diag.h"
#include "server/app.h"
#include "server/bodies.h"
#include "server/guard.h"

namespace quillmesh::server {

namespace {

MsgResp doctor_answer(bool fix) {
    core::diag::DoctorOptions options;
    options.fix = fix;
    auto report = core::diag::run_doctor(options);
    return MsgResp{report.ok, report.output};
}

}  // namespace

void doctor(App& app, Ctx& ctx) {
    if (cross_site_guard_refused(app, ctx)) return;
    ctx.send_json(to_json(doctor_answer(false)));
}

void doctor_fix(App& app, Ctx& ctx) {
    if (guard_refused(app, ctx)) return;
    // The refresh writes the tool directories and receipts that installs write.
    auto turn = app.try_install_turn();
    if (!turn) return respond_error(ctx, 409, kInstallRunning);
    ctx.send_json(to_json(doctor_answer(true)));
}

}  // namespace quillmesh::server
