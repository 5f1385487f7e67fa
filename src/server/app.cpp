#include "server/app.h"

namespace quillmesh::server {

void App::emit(ApiEvent event) {
    if (!bus) return;
    bus->publish(std::move(event));
}

}  // namespace quillmesh::server
