/*
 * Builds a throwaway machine for install tests: the fixture data is copied into the temporary
 * tree, and the options point an install at the paths there.
 */
#include "install_machine.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quillmesh::testing {

InstallMachine::InstallMachine() {
    std::filesystem::copy(std::string(QUILLMESH_FIXTURES) + "/install/data", data,
                          std::filesystem::copy_options::recursive);
    make_dirs(home);
}

core::install::InstallOptions InstallMachine::install_options(
    std::vector<std::string> tools) const {
    core::install::InstallOptions o;
    o.tools = std::move(tools);
    o.home = home;
    o.data_root = data;
    o.receipt_dir = receipts;
    return o;
}

void InstallMachine::install_ok(std::vector<std::string> tools) const {
    auto r = core::install::run_install(install_options(std::move(tools)));
    ASSERT_TRUE(r.ok) << r.message;
}

// Newlines put round both strings let the first and last lines match too, while "ab" is not found
// in "abc".
bool has_line(const std::string& message, const std::string& line) {
    return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
}

}  // namespace quillmesh::testing
