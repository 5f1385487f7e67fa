// Every test binary runs with a private home: code under test writes configuration there,
// and no test may write into the real one.
#include <gtest/gtest.h>

#include <memory>

#include "process_guards.h"
#include "test_support.h"

namespace {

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
