// `emit`: one emitter per target, each turning a product into that target's files through the
// bundle writers.
#pragma once

#include "core/emit/agent_plugins.h"
#include "core/emit/claude_code.h"
#include "core/emit/codex.h"
#include "core/emit/copilot_cli.h"
#include "core/emit/copilot_repository.h"
#include "core/emit/cursor.h"
#include "core/emit/gemini_cli.h"
#include "core/emit/muse_code.h"
#include "core/emit/opencode.h"
#include "core/emit/pi.h"
#include "core/emit/windsurf.h"
