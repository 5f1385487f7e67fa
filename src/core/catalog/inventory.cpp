/*
 * Counts the skills, agents and products of a tree and lays them out as a text report.
 * load_inventory_at reads a directory and load_inventory_embedded the built-in store; both fill a
 * Tally, hand the catalogue's text to read_products and end in finish, so the two kinds of root
 * share one report format. A catalogue problem does not stop the report: it travels from the tally
 * into the report and makes inventory_result return a result that is not ok.
 */
#include "core/catalog/inventory.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "core/base/file_read.h"
#include "core/base/paths.h"
#include "core/base/roots.h"
#include "core/base/store.h"
#include "core/base/strings.h"
#include "core/catalog/data_access.h"
#include "core/catalog/documents.h"
#include "core/catalog/graph.h"
#include "yaml/scalar.h"

namespace quillmesh::core::catalog {

namespace {

// The pieces of the report, gathered the same way for both kinds of root.
struct Tally {
    int32_t skill_count = 0;
    std::map<std::string, int32_t> domains;                  // byte order of names
    std::vector<std::pair<std::string, std::string>> shown;  // domain, skill name; list order
    std::vector<std::string> agents;
    std::vector<ProductsFileEntry> products;
    // Empty means no problem; finish copies it to the report's problem field.
    std::string products_problem;
};

// A catalogue that is there but gives no product is reported, not counted as zero.
void read_products(Tally& t, const Result<std::string>& text) {
    // The read result comes in unopened, so a failed read ends up in the same field as a failed
    // decode. In both cases t.products stays empty and the product count is 0.
    if (!text) {
        t.products_problem = text.message();
        return;
    }
    auto doc = decode<ProductsFile>(*text);
    if (!doc) {
        t.products_problem = "distributions/products.yaml: " + doc.message();
    } else if (doc->products.empty()) {
        t.products_problem = "distributions/products.yaml lists no product";
    } else {
        t.products = std::move(doc->products);
    }
}

// Takes the tally by value because it sorts the agents in place. The sort gives both kinds of root
// the same agent order, whatever order their listings had.
InventoryReport finish(const std::string& root, Tally t) {
    const std::string check = "\u2713";
    std::sort(t.agents.begin(), t.agents.end());
    InventoryReport inv;
    inv.root = root;
    inv.skill_count = t.skill_count;
    inv.agent_count = static_cast<int32_t>(t.agents.size());
    inv.product_count = static_cast<int32_t>(t.products.size());
    inv.domain_count = static_cast<int32_t>(t.domains.size());

    std::vector<std::string> lines = {
        "", "\u2550\u2550\u2550 quillmesh Inventory \u2550\u2550\u2550", "",
        "Skills: " + std::to_string(inv.skill_count) + " across " +
            std::to_string(inv.domain_count) + " domains",
        ""};
    for (const auto& [domain, count] : t.domains) {
        lines.push_back("  " + domain + "/ (" + std::to_string(count) + ")");
        // The whole list is scanned again for each domain, so skills keep their list order within
        // a domain while the domains follow the map's order.
        for (const auto& [d, name] : t.shown)
            if (d == domain) lines.push_back("    " + check + "  " + name);
    }
    lines.push_back("");
    lines.push_back("Agents: " + std::to_string(inv.agent_count));
    for (const auto& a : t.agents) lines.push_back("  " + check + "  " + a);
    lines.push_back("");
    lines.push_back("Products: " + std::to_string(inv.product_count));
    for (const auto& p : t.products) lines.push_back("  " + check + "  " + p.id);
    if (!t.products_problem.empty()) lines.push_back("  \u2717  " + t.products_problem);
    lines.push_back("");
    inv.problem = t.products_problem;

    // Both forms come from the same lines, so a line added above reaches the plain report and the
    // terminal text alike.
    inv.report = base::join_strings(lines, "\n");
    inv.text = base::join_report_lines(lines);
    return inv;
}

std::string first_component(const std::string& rel) {
    // Without a separator find_first_of gives npos and the whole string is returned;
    // "dev/lint/SKILL.md" gives "dev".
    return rel.substr(0, rel.find_first_of("/\\"));
}

}  // namespace

// Cuts by length and does not compare the prefix, so the caller must pass a path that starts with
// base. With base "/r/skills", "/r/skills/dev/lint/SKILL.md" gives "dev/lint/SKILL.md". The length
// test also ensures that rest has a first character to look at.
std::string rel_under(const std::string& base, const std::string& path) {
    if (path.size() <= base.size()) return "";
    std::string rest = path.substr(base.size());
    if (rest[0] == '/' || rest[0] == '\\') rest.erase(0, 1);
    return rest;
}

InventoryReport load_inventory_at(const std::string& root) {
    if (root == "embedded") return load_inventory_embedded();
    Tally t;
    std::string skills = base::path_join(root, "skills");
    for (const auto& file : collect_named(skills, "SKILL.md")) {
        ++t.skill_count;
        std::string rel = rel_under(skills, file);
        std::string domain = first_component(rel);
        if (rel.empty() || domain.empty()) continue;
        ++t.domains[domain];
        t.shown.emplace_back(domain, base::base_name(parent_dir(file)));
    }

    std::string agents = base::path_join(root, "agents");
    if (base::is_directory(agents)) {
        // A directory that cannot be listed counts as one without agents. Plain files beside the
        // agent directories are left out.
        for (const auto& name : list_dir(agents).value_or(std::vector<std::string>())) {
            if (name[0] != '.' && base::is_directory(base::path_join(agents, name)))
                t.agents.push_back(name);
        }
    }

    std::string catalogue =
        base::path_join(base::path_join(root, "distributions"), "products.yaml");
    // Only a catalogue that is not there goes unmentioned.
    if (base::path_lexists(catalogue))
        read_products(t, base::read_text_file(catalogue, {.max_bytes = max_catalog_bytes,
                                                          .prefix = catalogue + ": "}));
    return finish(root, std::move(t));
}

InventoryReport load_inventory_embedded() {
    Tally t;
    // The store lists its files in byte order, so the skills are shown in that order.
    for (const auto& file : base::embedded_file_map()) {
        std::string key(file.key);
        // The length test must come before compare: the key "skills/" has 7 characters, so size()
        // - 8 would wrap around and compare would throw.
        if (key.rfind("skills/", 0) != 0 || key.size() < 8 ||
            key.compare(key.size() - 8, 8, "SKILL.md") != 0)
            continue;
        ++t.skill_count;
        // "skills/dev/lint/SKILL.md" splits into "skills", "dev", "lint" and "SKILL.md", so part 1
        // is the domain and part 2 the skill's name.
        auto parts = yaml::split_on(key, '/');
        if (parts.size() > 1) ++t.domains[parts[1]];
        if (parts.size() > 2) t.shown.emplace_back(parts[1], parts[2]);
    }
    for (const auto& name : base::embedded_ls("agents"))
        if (base::embedded_is_dir("agents/" + name)) t.agents.push_back(name);
    // When this read fails, no problem is set: the report shows zero products and the result stays
    // ok.
    if (auto catalogue = base::embedded_read_file("distributions/products.yaml"))
        read_products(t, std::string(*catalogue));
    return finish("embedded", std::move(t));
}

Result<InventoryReport> load_inventory() {
    const std::string root = base::data_root_or_checkout();
    if (root.empty()) return Result<InventoryReport>::failure(root_missing_message);
    return load_inventory_at(root);
}

// The counts are stored as decimal strings. The message is the plain report; the escaped text is
// left to callers that print to a terminal.
CommandResult inventory_result(const InventoryReport& inv) {
    CommandResult r;
    r.command = "inventory";
    r.ok = inv.problem.empty();
    r.message = inv.report;
    r.data.set("root", inv.root);
    r.data.set("skills_count", std::to_string(inv.skill_count));
    r.data.set("agents_count", std::to_string(inv.agent_count));
    r.data.set("products_count", std::to_string(inv.product_count));
    r.data.set("domains_count", std::to_string(inv.domain_count));
    return r;
}

}  // namespace quillmesh::core::catalog
