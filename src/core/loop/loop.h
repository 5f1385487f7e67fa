// `loop`: scheduled agent work with budgets. run_loop answers every verb with a VerbReport;
// loop_result turns it into the command's result.
#pragma once

#include "core/loop/names.h"
