// `compile`: the `build`, `diff` and `plugin` commands, and the target table and compilation
// they share.
#pragma once

#include "core/compile/build_command.h"
#include "core/compile/compile_target.h"
#include "core/compile/diff_command.h"
#include "core/compile/plugin_command.h"
#include "core/compile/targets.h"
