/*
 * Answers questions about MCP providers from the data tree under a root. A provider id becomes a
 * path, either a folder below mcp/templates or a .yaml file below mcp/registry, and the text found
 * there is scanned for the few things needed rather than parsed as a whole. The functions that
 * read the tree return an empty result for an empty root. Ids go into paths as given;
 * is_valid_provider_id is the separate check for ids that come from callers.
 */
#include "core/mcp/store.h"
#include "core/mcp/text_util.h"

#include <algorithm>

#include "core/base/data_root.h"
#include "core/base/paths.h"
#include "core/base/strings.h"
#include "platform/crypto/sha256.h"

namespace quillmesh::core::mcp {

namespace base = core::base;

namespace {

constexpr std::string_view template_file = "config.template.json";

std::string unquote(std::string_view raw) {
    return base::strip_quotes(base::trim(raw));
}

// Reads the names between the brackets of one line, as in env: [A]. Items listed on separate lines
// below the key are not read.
std::vector<std::string> registry_env(std::string_view text) {
    std::vector<std::string> names;
    for (std::string_view raw : base::split_lines(text)) {
        std::string line = base::trim(raw);
        if (line.rfind("env:", 0) != 0) continue;
        size_t open = line.find('[');
        // An "env:" line without a bracket does not end the search; a later one may still match.
        if (open == std::string::npos) continue;
        std::string inner = line.substr(open + 1);
        size_t close = inner.find(']');
        // Without a closing bracket the rest of the line counts as the list.
        if (close != std::string::npos) inner.resize(close);
        // Pieces that are empty once unquoted are dropped, so "[]" gives no names.
        for (const auto& piece : base::split_list(inner))
            if (std::string item = base::strip_quotes(piece); !item.empty())
                names.push_back(std::move(item));
        break;
    }
    return names;
}

std::string template_path(std::string_view root, const std::string& provider) {
    return base::path_join(base::path_join(mcp_templates_dir(root), provider), template_file);
}

// An empty root, a path that is no file and a failed read all give nullopt, so callers cannot tell
// them apart.
std::optional<std::string> read_template(std::string_view root, const std::string& provider) {
    if (root.empty()) return std::nullopt;
    std::string path = template_path(root, provider);
    if (!base::data_is_file(root, path)) return std::nullopt;
    auto text = base::data_read_file(root, path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Names of the ${NAME} references, first appearance first.
std::vector<std::string> env_vars_in(const std::string& t) {
    std::vector<std::string> names;
    size_t i = 0;
    // The bound keeps t[i + 1] in range and leaves at least one byte after it for the closing
    // brace.
    while (i + 2 < t.size()) {
        if (t[i] == '$' && t[i + 1] == '{') {
            size_t j = t.find('}', i + 2);
            if (j == std::string::npos) {
                ++i;
                continue;
            }
            // In "x${KEY}" i is 1 and j is 6, so the name is the 3 bytes from index 3, "KEY".
            std::string name = t.substr(i + 2, j - i - 2);
            if (!name.empty() && !contains_id(names, name)) names.push_back(name);
            // The scan resumes behind the brace, so a reference is never searched for another one
            // inside it.
            i = j + 1;
        } else {
            ++i;
        }
    }
    return names;
}

}  // namespace

void sort_ids(std::vector<std::string>& ids) {
    // std::string compares bytes as unsigned values, so the order is the same where char is
    // signed.
    std::stable_sort(ids.begin(), ids.end());
}

std::string mcp_templates_dir(std::string_view root) {
    return base::path_join(base::path_join(root, "mcp"), "templates");
}

std::string mcp_registry_dir(std::string_view root) {
    return base::path_join(base::path_join(root, "mcp"), "registry");
}

std::vector<std::string> list_template_providers(std::string_view root) {
    std::string dir = mcp_templates_dir(root);
    std::vector<std::string> ids;
    if (root.empty()) return ids;
    for (const auto& name : base::data_ls(root, dir))
        if (base::data_is_dir(root, base::path_join(dir, name))) ids.push_back(name);
    sort_ids(ids);
    return ids;
}

std::vector<std::string> list_known_mcp_providers(std::string_view root) {
    std::vector<std::string> ids;
    for (auto& id : list_template_providers(root))
        if (!contains_id(ids, id)) ids.push_back(id);
    std::string reg = mcp_registry_dir(root);
    if (!root.empty() && base::data_is_dir(root, reg)) {
        for (const auto& name : base::data_ls(root, reg)) {
            if (!name.ends_with(".yaml")) continue;
            // The suffix ".yaml" is 5 bytes long: "files.yaml" gives "files".
            std::string id = name.substr(0, name.size() - 5);
            if (!contains_id(ids, id)) ids.push_back(id);
        }
    }
    // Registry ids were appended behind the sorted template ids, so the merged list needs sorting
    // again.
    sort_ids(ids);
    return ids;
}

// The key must be followed directly by the colon: for "id", the line "id: x" gives x, while "idle:
// x" fails on the "l". A missing key gives "".
std::string yaml_scalar(std::string_view text, std::string_view key) {
    for (std::string_view raw : base::split_lines(text)) {
        std::string line = base::trim(raw);
        // The strict size test comes first because it makes line[key.size()] a valid index.
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
            line[key.size()] == ':')
            return unquote(std::string_view(line).substr(key.size() + 1));
    }
    return "";
}

std::optional<McpRegistryMeta> load_registry_meta(std::string_view root,
                                                  const std::string& provider) {
    // No root means no data; never fall back to paths relative to the current directory.
    if (root.empty()) return std::nullopt;
    std::string path = base::path_join(mcp_registry_dir(root), provider + ".yaml");
    // A registry file takes precedence over a template folder. If it exists but cannot be read,
    // the answer is nullopt, not the minimal record built below.
    if (base::data_is_file(root, path)) {
        auto text = base::data_read_file(root, path);
        if (!text) return std::nullopt;
        McpRegistryMeta meta;
        meta.id = yaml_scalar(*text, "id");
        if (meta.id.empty()) meta.id = provider;
        meta.display_name = yaml_scalar(*text, "display_name");
        if (meta.display_name.empty()) meta.display_name = provider;
        meta.package = yaml_scalar(*text, "package");
        meta.env = registry_env(*text);
        return meta;
    }
    // A provider known only by its template folder gets a record made from its id alone.
    if (base::data_is_dir(root, base::path_join(mcp_templates_dir(root), provider)))
        return McpRegistryMeta{provider, provider, "", {}};
    return std::nullopt;
}

std::vector<std::string> template_env_vars(std::string_view root, const std::string& provider) {
    auto text = read_template(root, provider);
    return text ? env_vars_in(*text) : std::vector<std::string>{};
}

std::string mcp_template_sha(std::string_view root, const std::string& provider) {
    auto text = read_template(root, provider);
    return text ? platform::crypto::sha256_hex(*text) : std::string();
}

McpTemplateFacts mcp_template_facts(std::string_view root, const std::string& provider) {
    // One read serves both values, so the names and the digest describe the same bytes even if the
    // file changes between calls.
    auto text = read_template(root, provider);
    if (!text) return {};
    return {env_vars_in(*text), platform::crypto::sha256_hex(*text)};
}

bool is_valid_provider_id(std::string_view id) {
    // The empty test must come first, since id[0] needs a byte to look at.
    if (id.empty() || id[0] == '-' || id[0] == '.') return false;
    if (id.find("..") != std::string_view::npos) return false;
    for (char c : id) {
        // Plain ASCII ranges keep the answer independent of the locale and refuse the bytes of any
        // non-ASCII letter.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string provider_id_error(std::string_view id) {
    // An empty id gets no message although is_valid_provider_id refuses it, so "" from here does
    // not prove that the id is usable.
    if (id.empty() || is_valid_provider_id(id)) return "";
    return "Invalid provider id: '" + std::string(id) +
           "' (use letters, digits, '.', '_' and '-'; no leading '-' or '.', no '..')";
}

std::string mcp_pinned_sha(std::string_view provider) {
    for (const auto& [id, sha] : mcp_pinned_shas())
        if (id == provider) return std::string(sha);
    return "";
}

}  // namespace quillmesh::core::mcp
