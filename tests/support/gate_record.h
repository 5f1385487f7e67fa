// What a loop run records for the gh behind its shim, for tests that stand in for the run:
// the private folders below `dir` (made here), the gh the table is written for, and the
// values the run would keep.
#pragma once

#include <string>
#include <utility>

#include "core/loop/gate_gh_env.h"
#include "test_support.h"

namespace quillmesh::testing {

inline core::loop::GhRunRecord test_gh_record(const std::string& dir,
                                              core::loop::EnvList kept = {}) {
    make_dirs(dir + "/config");
    make_dirs(dir + "/data");
    core::loop::GhRunRecord r{std::move(kept), core::loop::gh_table_builtins()};
    r.env.emplace_back("GH_CONFIG_DIR", dir + "/config");
    r.env.emplace_back("XDG_DATA_HOME", dir + "/data");
    r.env.emplace_back("GH_PROMPT_DISABLED", "1");
    r.env.emplace_back("GH_NO_UPDATE_NOTIFIER", "1");
    return r;
}

}  // namespace quillmesh::testing
