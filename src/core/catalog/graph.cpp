/*
 * Builds the graph of one checkout: skills from a directory walk, then agents, hooks and products,
 * and last a check of the products' references against the maps filled before. A missing root ends
 * the load at once; later problems are recorded in the graph while loading goes on. The walk
 * behind collect_named is recursive and keeps its state in one Walk, so directories already
 * entered are known at every depth.
 */
#include "core/catalog/graph.h"

#include <algorithm>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/catalog/agents.h"
#include "core/catalog/data_access.h"
#include "core/catalog/documents.h"

namespace quillmesh::core::catalog {

namespace {

// One Walk is passed by reference through the whole recursion: root and file_name stay fixed while
// seen and out grow.
struct Walk {
    std::string root;
    std::string file_name;
    std::vector<base::DirIdentity> seen;  // every directory entered, for the whole walk
    std::vector<std::string> out;
};

// A link may only lead somewhere below the walk's root: a link to a parent or a sibling tree
// would pull outside files into the catalogue.
bool leads_outside(const Walk& w, const std::string& path) {
    // Only links are tested, because a plain entry lies in a directory the walk has already
    // accepted.
    return base::is_symlink(path) && !base::relative_to(path, w.root);
}

void collect_into(Walk& w, const std::string& dir) {
    auto names = list_dir(dir);
    if (!names) return;
    for (const auto& name : *names) {
        if (name.empty() || name[0] == '.') continue;
        std::string path = base::path_join(dir, name);
        // A path with a directory identity is entered even when its name equals file_name; the
        // file test below sees only paths without one.
        if (auto id = base::directory_identity(path)) {
            // Each directory is walked once: links back up and links that branch into the
            // same tree again add nothing.
            if (std::find(w.seen.begin(), w.seen.end(), *id) != w.seen.end()) continue;
            if (leads_outside(w, path)) continue;
            // Recorded before the recursion, so that a link further down leading back here is
            // found in seen. Recorded afterwards, such a loop would not end.
            w.seen.push_back(*id);
            collect_into(w, path);
        } else if (name == w.file_name && !leads_outside(w, path)) {
            w.out.push_back(path);
        }
    }
}

// Any other event gives "", which load_hooks stores as it is.
std::string cursor_event_of(const std::string& event) {
    if (event == "session.start") return "SessionStart";
    if (event == "tool.before") return "BeforeFileWrite";
    return "";
}

// Each failed step before the loop adds one error and returns, leaving g.products untouched.
// Inside the loop an entry without an id adds an error and the remaining entries are still loaded.
void load_products(CanonicalGraph& g, const std::string& repo_root) {
    std::string path =
        base::path_join(base::path_join(repo_root, "distributions"), "products.yaml");
    if (!base::is_regular_file(path)) {
        g.errors.push_back("products.yaml not found: " + path);
        return;
    }
    auto text = base::read_text_file(path, {.max_bytes = max_catalog_bytes, .prefix = path + ": "});
    if (!text) {
        g.errors.push_back("cannot read products.yaml: " + text.message());
        return;
    }
    auto doc = decode<ProductsDoc>(*text);
    if (!doc) {
        g.errors.push_back("products.yaml decode failed: " + doc.message());
        return;
    }
    // A catalogue that reads to nothing is a mistake in the file, never an empty build.
    if (doc->products.empty()) {
        g.errors.push_back("products.yaml lists no product: " + path);
        return;
    }
    for (auto& entry : doc->products) {
        if (entry.id.empty()) {
            g.errors.push_back("Product missing 'id' field");
            continue;
        }
        LoadedProduct p;
        p.id = entry.id;
        p.name = entry.name.empty() ? entry.id : entry.name;
        p.description = entry.description;
        const std::string& s = entry.stability;
        // A missing or unknown value counts as stable: "beta" becomes "stable" without a warning.
        p.stability = (s == "stable" || s == "experimental" || s == "deprecated") ? s : "stable";
        p.skills = std::move(entry.includes.skills);
        p.agents = std::move(entry.includes.agents);
        p.hooks = std::move(entry.includes.hooks);
        p.mcp = std::move(entry.includes.mcp);
        // set takes the key by reference and the value by value, so passing p.id itself would let
        // set read a string that std::move(p) has already emptied. The copy keeps the id;
        // load_hooks does the same.
        std::string key = p.id;
        g.products.set(key, std::move(p));
    }
}

}  // namespace

std::vector<std::string> collect_named(const std::string& dir, const std::string& file_name) {
    auto root = base::directory_identity(dir);
    if (!root) return {};
    // The starting directory goes into seen first, so a link back to it is not walked as a new
    // directory.
    Walk w{dir, file_name, {*root}, {}};
    collect_into(w, dir);
    // w.out is a member of a local, which return would copy; the explicit move avoids that.
    return std::move(w.out);
}

// A file that cannot be read or decoded, or that has no id, is passed over without a message; a
// product naming that hook then gets a warning in load_graph. When two files share an id, the
// later one replaces the value but keeps the earlier place in the order.
OrderedMap<CanonicalHook> load_hooks(const std::string& dir) {
    OrderedMap<CanonicalHook> hooks;
    if (!base::is_directory(dir)) return hooks;
    auto names = list_dir(dir);
    if (!names) return hooks;
    for (const auto& name : *names) {
        if (name.size() <= 4 || !name.ends_with(".yaml")) continue;
        auto text =
            base::read_text_file(base::path_join(dir, name), {.max_bytes = max_catalog_bytes});
        if (!text) continue;
        auto doc = decode<HookYaml>(*text);
        if (!doc || doc->id.empty()) continue;
        CanonicalHook h;
        h.id = doc->id;
        h.event = doc->event;
        h.command = doc->handler.command;
        h.timeout_ms = doc->handler.timeout_ms;
        h.cursor_event = cursor_event_of(doc->event);
        std::string key = h.id;
        hooks.set(key, std::move(h));
    }
    return hooks;
}

std::optional<LoadedProduct> CanonicalGraph::select_product(const std::string& id) const {
    if (const LoadedProduct* p = products.find(id)) return *p;
    return std::nullopt;
}

CanonicalGraph load_graph(const std::string& repo_root) {
    CanonicalGraph g;
    if (repo_root.empty() || !base::is_directory(repo_root)) {
        g.errors.push_back("repo root not found: " + repo_root);
        return g;
    }
    for (const auto& path : collect_named(base::path_join(repo_root, "skills"), "SKILL.md")) {
        // The last two directories make the id: skills/dev/lint/SKILL.md gives name "lint", domain
        // "dev" and id "dev/lint". Levels above them do not count, so skills/x/dev/lint/SKILL.md
        // gives the same id and replaces the earlier skill.
        std::string dir = parent_dir(path);
        std::string name = base::base_name(dir);
        std::string domain = base::base_name(parent_dir(dir));
        if (name.empty() || domain.empty()) continue;
        std::string id = domain + "/" + name;
        g.skills.set(id, CanonicalSkill{id, name, domain, path});
    }

    auto agents = load_agent_ids(base::path_join(repo_root, "agents"));
    g.agents = std::move(agents.agents);
    // This assigns rather than appends, so it must run before load_products adds its own errors,
    // or they would be lost.
    g.errors = std::move(agents.errors);

    g.hooks = load_hooks(base::path_join(base::path_join(repo_root, "capabilities"), "hooks"));
    load_products(g, repo_root);

    // Runs last because it needs all three maps filled. The mcp names have no map here and are not
    // checked.
    for (const auto& [p, product] : g.products) {
        for (const auto& s : product.skills)
            if (!g.skills.contains(s))
                g.warnings.push_back("Product '" + p + "' references skill '" + s +
                                     "' not found in skills/");
        for (const auto& a : product.agents)
            if (!g.agents.contains(a))
                g.warnings.push_back("Product '" + p + "' references agent '" + a +
                                     "' not found in agents/");
        for (const auto& h : product.hooks)
            if (!g.hooks.contains(h))
                g.warnings.push_back("Product '" + p + "' references hook '" + h +
                                     "' not found in capabilities/hooks/");
    }
    return g;
}

}  // namespace quillmesh::core::catalog
