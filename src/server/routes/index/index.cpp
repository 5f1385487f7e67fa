/*
 * Serves status_html as it stands, whatever the request or the state of App.
 */
#include "server/routes/index/index.h"

#include "server/status_page.h"

namespace quillmesh::server {

void index(App&, Ctx& ctx) {
    ctx.send_response_to_client("text/html", status_html);
}

}  // namespace quillmesh::server
