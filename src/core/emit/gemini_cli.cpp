/*
 * Builds one product's extension tree for Gemini CLI: the manifest, each skill's SKILL.md with its
 * references, a command block per skill and the agents as context files. The blocks gather in
 * memory while the skills are copied and are written once afterwards, so skipped skills get no
 * command. Problems are not returned but recorded in the request's result, and a directory or read
 * error ends the run before commands.toml is written.
 */
#include "core/emit/gemini_cli.h"

#include <algorithm>

#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/base/version.h"
#include "core/bundle/bundle.h"
#include "core/emit/bundle_files.h"

namespace quillmesh::core::emit {

// The JSON is put together by hand. The last argument of json_member_line asks for the comma, so
// it is false for `commands`, the closing member; a member added after it needs that turned round.
std::string compose_gemini_extension_manifest(const catalog::LoadedProduct& product,
                                              const std::string& version) {
    const auto& who = publisher();
    std::string t = json_manifest_head(product, version);
    t += bundle::json_member_line("  ", "author", who.publisher_name, true);
    t += bundle::json_member_line("  ", "repository", who.project_url, true);
    t += bundle::json_member_line("  ", "license", "MIT", true);
    t += bundle::json_member_line("  ", "geminiCliVersion", ">=0.1.0", true);
    t += "  \"contextFiles\": [],\n";
    // `${extensionPath}` is written literally, for Gemini CLI to replace with the extension's
    // directory.
    t += bundle::json_member_line("  ", "commands", "${extensionPath}/commands.toml", false);
    t += "}\n";
    return t;
}

namespace {

// The skill's names go into basic TOML strings unescaped.
bool fits_toml_string(std::string_view text) {
    // The bytes must be unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
    // negative, fall below 0x20 and get non-ASCII text refused.
    for (unsigned char c : text)
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

std::string gemini_command_name(const std::string& skill_name) {
    std::string name = skill_name;
    std::replace(name.begin(), name.end(), '-', '_');
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

std::vector<std::string> gemini_command_lines(const catalog::CanonicalSkill& skill) {
    std::string description = skill.id;
    // A double quote would end the TOML string early. emit_gemini_cli has already skipped ids
    // holding one, so this matters to direct callers.
    std::replace(description.begin(), description.end(), '"', '\'');
    // `{{args}}` and `@{...}` are left for Gemini CLI to fill in when the command runs, with the
    // user's text and the named file.
    return {
        "[[commands]]",
        "name = \"" + gemini_command_name(skill.name) + "\"",
        "description = \"" + description + "\"",
        "prompt = \"\"\"",
        "Follow the `" + skill.name + "` skill instructions for {{args}}.",
        "",
        "@{skills/" + skill.name + "/SKILL.md}",
        "\"\"\"",
        "",
    };
}

void emit_gemini_cli(const bundle::EmitRequest& r) {
    write_generated(r, "gemini-extension.json",
                    compose_gemini_extension_manifest(r.product, base::resolve_quillmesh_version()),
                    "extension-manifest");

    const std::string skills_dir = base::path_join(r.out_dir, "skills");
    std::vector<std::string> command_lines;
    for (const auto& id : r.product.skills) {
        const catalog::CanonicalSkill* skill = skill_to_emit(r.result, r.graph, id);
        if (!skill) continue;
        // Tested before the directory is made, so a skipped skill leaves nothing behind in the
        // tree.
        if (!fits_toml_string(skill->id)) {
            r.result.warnings.push_back("Skill '" + skill->id +
                                        "' skipped: its name cannot be written in commands.toml");
            r.result.omitted.push_back("skill:" + id);
            continue;
        }
        const std::string skill_dir = base::path_join(skills_dir, skill->name);
        if (auto made = r.out.make_dirs(skill_dir); !made) {
            r.result.errors.push_back("mkdir skill dir failed: " + made.message());
            return;
        }
        auto text = r.out.read_source(skill->source_file);
        if (!text) {
            r.result.errors.push_back("read skill failed: " + text.message());
            return;
        }
        bundle::write_text_artifact(r.out, base::path_join(skill_dir, "SKILL.md"), (*text)->text,
                                    skill->source_file, r.result, r.staged);
        bundle::copy_skill_references(*skill, skill_dir, r.out, r.result, r.staged);
        auto lines = gemini_command_lines(*skill);
        command_lines.insert(command_lines.end(), lines.begin(), lines.end());
        r.result.emitted.push_back("skill:" + id);
    }
    // Each block ends in an empty element, so the join puts one blank line between blocks, and the
    // added newline gives the last block the same ending.
    if (!command_lines.empty())
        write_generated(r, "commands.toml", base::join_strings(command_lines, "\n") + "\n",
                        "commands.toml");

    AgentFiles context;
    context.dir = base::path_join(r.out_dir, "context");
    context.suffix = ".md";
    context.note = "agent:";
    // On failure the notes on unsupported features below are left out as well.
    if (!emit_agent_files(r.result, r.staged, r.graph, r.product, r.out, context)) return;

    r.result.unsupported.push_back(
        "hooks (hooks/hooks.json \u2014 pending canonical hook model #16)");
    r.result.unsupported.push_back(
        "mcp (mcpServers \u2014 pending MCP registry #15; field reserved in manifest)");
    r.result.unsupported.push_back(
        "excludeTools (tool restrictions \u2014 pending agent model with abstract tools)");
}

}  // namespace quillmesh::core::emit
