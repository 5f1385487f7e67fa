// Loop definitions (loop.yaml, or LOOP.md) and the line scanner that reads them. The scanner
// never fails: unknown keys, malformed lines and missing files leave the defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::core::loop {

struct LoopBudget {
    std::int32_t max_tokens = 0;
    std::int32_t max_runs_per_day = 10;
    std::int32_t max_wall_seconds = 900;
};

struct LoopAttribution {
    bool enabled = true;
    std::string template_text;
};

struct LoopMeta {
    std::string name;
    std::string tier = "L1";
    std::string cadence = "?";
    std::string goal;
    std::string request;
    std::string verifier;
    LoopBudget budget;
    std::vector<std::string> allowlist;
    std::vector<std::string> deny;
    LoopAttribution attribution;
};

// Which keys a text actually set, so that an overrides text changes only what it names.
struct LoopKeysSeen {
    bool tier = false;
    bool cadence = false;
    bool goal = false;
    bool request = false;
    bool verifier = false;
    bool max_tokens = false;
    bool max_runs_per_day = false;
    bool max_wall_seconds = false;
};

struct ScannedLoopMeta {
    LoopMeta meta;
    LoopKeysSeen seen;
};

enum class BlockStyle { literal, folded };
enum class BlockChomping { clip, strip, keep };

struct BlockHeader {
    BlockStyle style = BlockStyle::literal;
    BlockChomping chomping = BlockChomping::clip;
    int indent = 0;  // 0: none given
    bool valid = false;
};

// base::split_lines as owned strings, for the readers that edit lines in place.
std::vector<std::string> split_loop_lines(std::string_view text);

LoopMeta parse_loop_meta(const std::string& loop_dir);
LoopMeta parse_loop_meta_text(std::string_view text, const std::string& default_name);
ScannedLoopMeta scan_loop_meta_text(std::string_view text, const std::string& default_name);

int block_scalar_indent(std::string_view line);
std::string block_header_token(std::string_view value);
BlockHeader parse_block_header(std::string_view token);
std::string finalize_block_scalar(BlockStyle style, BlockChomping chomping,
                                  const std::vector<std::string>& lines);

// Every '"' at either end, then every '\'' at either end.
// The loop's name as its directory gives it: the last path component.
std::string loop_dir_name(const std::string& loop_dir);
// The definition file of a loop directory: loop.yaml when it is a regular file, else
// LOOP.md when that is one, else "".
std::string loop_definition_path(const std::string& loop_dir);

}  // namespace quillmesh::core::loop
