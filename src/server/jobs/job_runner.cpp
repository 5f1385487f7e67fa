#include "server/jobs/job_runner.h"

#include <filesystem>
#include <system_error>

#include "core/base/text.h"

namespace quillmesh::server {

std::shared_ptr<JobRunner> new_job_runner(std::shared_ptr<EventBus> bus) {
    auto runner = std::make_shared<JobRunner>();
    runner->jobs_dir = core::base::path_join(
        core::base::path_join(core::base::current_dir(), ".quillmesh"), "server");
    std::error_code ec;
    std::filesystem::create_directories(runner->jobs_dir, ec);
    runner->bus = std::move(bus);
    return runner;
}

}  // namespace quillmesh::server
