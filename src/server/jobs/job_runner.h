// The job runner as the server needs it from its start: the jobs directory and the event bus.
// Jobs themselves are not run yet.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "server/events.h"

namespace quillmesh::server {

struct JobRunner {
    std::mutex lock;  // taken before the bus's lock, never after it
    std::string jobs_dir;
    std::shared_ptr<EventBus> bus;
};

// The jobs directory is .quillmesh/server under the current directory; it is made here (a
// failure is left for the later writes to meet).
std::shared_ptr<JobRunner> new_job_runner(std::shared_ptr<EventBus> bus);

}  // namespace quillmesh::server
