#include "server/app.h"

namespace quillmesh::server {

void App::emit(ApiEvent event) {
    if (!bus) return;
    bus->publish(std::move(event));
}

void App::stop() {
    if (job_runner) job_runner->drain();
    if (bus) bus->close_streams();
}

App::~App() {
    stop();
}

}  // namespace quillmesh::server
