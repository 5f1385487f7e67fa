#include <cstdio>
#include <string>
#include <vector>

#include "cli/run.h"

int main(int argc, char** argv) {
    // Standard output is unbuffered so interleaving with child processes and stderr stays in order.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::vector<std::string> args(argv, argv + argc);
    std::fflush(nullptr);
    return quillmesh::cli::run(args);
}
