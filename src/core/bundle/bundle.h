// `bundle`: what every emitter writes with. The emitter contract, the output tree a run writes
// into, the artifact, skill, agent and plugin-manifest writers, and the file operations below
// them. It knows no emitter and no command.
#pragma once

#include "core/bundle/artifact.h"
#include "core/bundle/compilation_result.h"
#include "core/bundle/emitter.h"
#include "core/bundle/fs_ops.h"
#include "core/bundle/output_tree.h"
#include "core/bundle/plugin_manifest.h"
#include "core/bundle/skill_emit.h"
