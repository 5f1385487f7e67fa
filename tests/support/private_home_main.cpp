// Every test binary runs with a private home: code under test writes configuration there,
// and no test may write into the real one.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "process_guards.h"
#include "test_support.h"

namespace {

// Code that starts "its own executable" with a command line gets the test binary in tests; run
// as a command, the binary would run every test again, and those would start it again. Test
// binaries take only flags, so a first word that is no flag ends it at once.
const bool refused_command = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto end_of_program = all.find('\0');
    if (end_of_program == std::string::npos || end_of_program + 1 >= all.size()) return false;
    if (all[end_of_program + 1] == '-') return false;
    std::fputs("test binaries take no command: run the quillmesh executable instead\n", stderr);
    ::_exit(2);
}();

class PrivateHome : public ::testing::Environment {
  public:
    void SetUp() override {
        dir_ = std::make_unique<quillmesh::testing::TempDir>();
        env_ = std::make_unique<quillmesh::testing::EnvGuard>();
        env_->sandbox_home(dir_->path());
        env_->unset("QUILLMESH_WORKSPACE");
        env_->unset("HARNESS_DIR");
        // Release downloads go to a closed loopback port unless a test serves them itself.
        env_->set("QUILLMESH_RELEASE_BASE_URL", "http://127.0.0.1:9/quillmesh");
    }
    void TearDown() override {
        env_.reset();
        dir_.reset();
    }

  private:
    std::unique_ptr<quillmesh::testing::TempDir> dir_;
    std::unique_ptr<quillmesh::testing::EnvGuard> env_;
};

const auto* registered = ::testing::AddGlobalTestEnvironment(new PrivateHome);

}  // namespace
