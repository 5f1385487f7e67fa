// Shared setup of the emitter tests: the fixture catalogue, compiling one of its products,
// and reading a produced tree back for comparison with a golden copy.
#pragma once

#include <cstdlib>
#include <map>
#include <string>

#include "core/bundle/emitter.h"
#include "core/catalog/graph.h"
#include "core/compile/compile_target.h"
#include "test_support.h"

namespace quillmesh::testing::emit {

// The small catalogue every emitter test compiles from.
std::string fixture_catalog();
// Where the golden tree of a target lives.
std::string golden_dir(const std::string& target);

// Pins the version the manifests carry to the fixture's VERSION file.
struct FixtureVersion {
    FixtureVersion() { ::setenv("QUILLMESH_ROOT", fixture_catalog().c_str(), 1); }
    ~FixtureVersion() { ::unsetenv("QUILLMESH_ROOT"); }
};

core::catalog::CanonicalGraph fixture_graph();
core::catalog::LoadedProduct fixture_product();

// Every file below dir, by "/"-separated relative path, hidden ones included; the
// provenance manifest is left out when asked, since it names absolute source paths.
std::map<std::string, std::string> read_tree(const std::string& dir, bool skip_provenance);

// One emitter call over a hand-made graph: the product directory is <tmp>/out/<id> and the
// checkout <tmp>/repo, both created empty.
struct EmitFixture {
    TempDir tmp;
    core::catalog::CanonicalGraph graph;
    core::catalog::LoadedProduct product;
    core::bundle::CompilationResult result;
    core::bundle::StagedOps staged;
    core::bundle::OutputTree tree = core::bundle::OutputTree::on_disk(tmp("out"));

    explicit EmitFixture(const std::string& product_id) {
        product.id = product_id;
        make_dirs(out(""));
        make_dirs(tmp("repo"));
    }
    // A path below the product directory.
    std::string out(const std::string& rel) const { return tmp("out/" + product.id + "/" + rel); }
    core::bundle::EmitRequest request() {
        return {result, staged, graph, product, tmp("out/" + product.id), tree, tmp("repo")};
    }
};

// Replaces the golden tree (provenance manifest included) with dir when QUILLMESH_UPDATE_GOLDEN
// is set.
void maybe_update_golden(const std::string& target, const std::string& dir);

}  // namespace quillmesh::testing::emit
