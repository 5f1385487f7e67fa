// The JSON documents of the recipes: one recipe, the whole table, and the compact budget.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/swarm/catalogue/builtin_recipes.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::swarm {

// Compact, with non-ASCII text as \u escapes: the options of every swarm catalogue document.
platform::json::WriteOptions catalogue_json_options();

void write_budget(platform::json::Writer& w, const Budget& b);
void write_recipe(platform::json::Writer& w, const RecipeFull& r);

std::string budget_json(const Budget& b);
std::string recipe_json(const RecipeFull& r);
// An object of recipe name to recipe, in the table's order.
std::string recipe_table_json(const std::vector<std::pair<std::string, RecipeFull>>& table);

}  // namespace quillmesh::core::swarm
