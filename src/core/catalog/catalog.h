// `catalog`: the data tree read as documents: the data root's files, frontmatter, the
// capability graph, the skills layout and the inventory of skills, agents and products.
#pragma once

#include "core/catalog/agent_list.h"
#include "core/catalog/data_access.h"
#include "core/catalog/frontmatter.h"
#include "core/catalog/graph.h"
#include "core/catalog/inventory.h"
#include "core/catalog/skills_layout.h"
