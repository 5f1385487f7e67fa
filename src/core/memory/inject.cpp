#include <algorithm>
#include <cerrno>

#include "core/base/dir.h"
#include "core/base/file_read.h"
#include "core/base/knowledge.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "core/memory/memory.h"

namespace quillmesh::core::memory {
namespace {

constexpr size_t inject_cap = 2000;

// Tells data rows from the table head by the third byte: a row starting `| 2` passes, while `|
// Date |` and `|------|` fail. The size test runs first, which keeps line[2] in range.
bool is_learning_row(std::string_view line) {
    return line.size() > 6 && line.starts_with("| ") && line[2] >= '0' && line[2] <= '9';
}

// Steps back over continuation bytes so the cut never splits a UTF-8 character.
std::string cut_block(std::string block) {
    // The cap counts bytes. If a three-byte character fills bytes 1999 to 2001, byte 2000 is a
    // continuation byte, so the cut moves back to 1999 and the character goes as a whole.
    if (block.size() <= inject_cap) return block;
    // The first dropped byte continues a character: drop that character whole.
    size_t cut = inject_cap;
    while (cut > 0 && (static_cast<unsigned char>(block[cut]) & 0xC0) == 0x80) --cut;
    block.resize(cut);
    return block;
}

// A summary without a file that is there but cannot be read would pass for the whole one.
MemoryReport unreadable(const std::string& why) {
    OrderedData data;
    data.set("subcommand", "inject");
    return {false, why, std::move(data)};
}

}  // namespace

MemoryReport memory_inject(const std::string& kdir) {
    std::vector<std::string> out = {"<!-- quillmesh memory inject -->", "",
                                    "## Knowledge Base Summary", ""};
    bool found = false;
    // Read below the workspace's handle, by the rule its writers follow; a workspace that is
    // not there holds no knowledge, one that cannot be opened is not called empty.
    auto ws = base::Dir::open_root(base::parent_path(kdir));
    if (!ws && ws.error().code != ENOENT && ws.error().code != ENOTDIR)
        return unreadable("cannot read " + ws.message());
    const std::string knowledge = base::base_name(kdir);
    // A workspace that did not open reads as an empty string here, so both sections below find no
    // lines and are left out.
    auto load = [&](std::string_view rel) {
        return ws ? base::load_knowledge_file(*ws, knowledge + "/" + std::string(rel))
                  : Result<std::string>(std::string());
    };
    {
        const auto read = load(base::todo_list_file);
        if (!read) return unreadable(read.message());
        const std::string& text = *read;
        std::vector<std::string> items;
        for (auto line : base::split_lines(text))
            if (line.starts_with("- [ ]")) items.emplace_back(line);
        if (!items.empty()) {
            out.insert(out.end(), {"### Pending Todos", ""});
            // Takes the first 15 in file order. `memory add` puts a new item directly under the
            // marker, so the newest ones normally come first.
            for (size_t i = 0; i < items.size() && i < 15; ++i) out.push_back(items[i]);
            out.emplace_back("");
            found = true;
        }
    }
    {
        const auto read = load("learnings/general.md");
        if (!read) return unreadable(read.message());
        const std::string& text = *read;
        std::vector<std::string> rows;
        for (auto line : base::split_lines(text))
            if (is_learning_row(line)) rows.emplace_back(line);
        if (!rows.empty()) {
            out.insert(out.end(), {"### Recent Learnings", "", "| Date | Learning | Context |",
                                   "|------|----------|---------|"});
            for (size_t i = 0; i < rows.size() && i < 10; ++i) out.push_back(rows[i]);
            out.emplace_back("");
            found = true;
        }
    }
    bool processes = false;
    {
        std::vector<std::string> stems;
        // An unopened workspace hands its error on, which makes the condition false and leaves the
        // section out without failing the report.
        if (auto dir = ws ? ws->open(knowledge + "/processes") : Result<base::Dir>(ws.error())) {
            for (const auto& name : dir->list().value_or(std::vector<std::string>{}))
                if (name.size() >= 3 && name.ends_with(".md"))
                    stems.push_back(name.substr(0, name.size() - 3));
        }
        std::sort(stems.begin(), stems.end());
        if (!stems.empty()) {
            out.insert(out.end(), {"### Known Processes", ""});
            for (const auto& s : stems) out.push_back("- `knowledge/processes/" + s + ".md`");
            out.emplace_back("");
            processes = true;
        }
    }
    if (!processes && !found) out.emplace_back("(knowledge base is empty)");
    out.emplace_back("<!-- end quillmesh memory inject -->");
    OrderedData data;
    data.set("subcommand", "inject");
    return {true, cut_block(base::join_strings(out, "\n")), std::move(data)};
}

}  // namespace quillmesh::core::memory
