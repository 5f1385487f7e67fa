// Placeholder entry until the command tree lands.
#include "cli/run.h"

#include <cstdio>

#include "core/base/version.h"

namespace quillmesh::cli {

int run(const std::vector<std::string>& args) {
    if (args.size() > 1 && (args[1] == "--version" || args[1] == "-V")) {
        std::printf("quillmesh %s\n", core::base::resolve_quillmesh_version().c_str());
        return 0;
    }
    std::fprintf(stderr, "quillmesh: command line not built yet\n");
    return 1;
}

}  // namespace quillmesh::cli
