// A private copy of the small install data root, with a home and a receipt directory, for
// driving install, update and uninstall in process.
#pragma once

#include <string>
#include <vector>

#include "core/install/install.h"
#include "test_support.h"

namespace quillmesh::testing {

struct InstallMachine {
    TempDir t;
    std::string data = t("data");
    std::string home = t("home");
    std::string receipts = t("receipts");

    InstallMachine();
    core::install::InstallOptions install_options(std::vector<std::string> tools) const;
    // Installs the tools; a failed install fails the calling test.
    void install_ok(std::vector<std::string> tools) const;
};

// Whether `line` stands in the message as a whole line.
bool has_line(const std::string& message, const std::string& line);

}  // namespace quillmesh::testing
