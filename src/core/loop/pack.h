// Loop settings carried by a pack file: finding the file, cutting out one loop's overrides,
// merging them into a definition and patching a loop.yaml text with them.
#pragma once

#include <string>
#include <string_view>

#include "core/loop/definition.h"

namespace quillmesh::core::loop {

enum class PackUse { init, run };

// The first candidate for the --pack option that is a regular file, or "".
std::string find_pack_file(const std::string& option, const std::string& workspace, PackUse use);
// The pack's text when it can be found and read and is not empty, else "".
std::string read_pack_text(const std::string& option, const std::string& workspace, PackUse use);

// The pack holds settings per loop ("loops:") and none for this one: it changes nothing.
bool pack_skips_loop(std::string_view pack_text, const std::string& loop_name);
ScannedLoopMeta parse_pack_overrides(std::string_view pack_text, const std::string& loop_name);
// Only the keys the overrides text set, and only values that mean something, replace the
// definition's.
void merge_pack_overrides(LoopMeta& meta, const ScannedLoopMeta& overrides);
// Whether the overrides change anything that the loop.yaml patch writes.
bool pack_overrides_patch(const ScannedLoopMeta& overrides);
// The loop.yaml text with the override lines replaced or appended, ending with one LF.
std::string patch_loop_yaml_with_overrides(std::string_view text, const ScannedLoopMeta& overrides);

}  // namespace quillmesh::core::loop
