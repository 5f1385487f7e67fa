/*
 * Holds the status page's HTML to a single line that links the API schema at its path.
 */
#include "server/status_page.h"

#include <gtest/gtest.h>

namespace quillmesh::server {
namespace {

TEST(StatusPage, OneLineLinkingTheSchema) {
    EXPECT_EQ(status_html.find('\n'), std::string_view::npos);
    EXPECT_NE(status_html.find("href=\"/api/v1/openapi.json\""), std::string_view::npos);
}

}  // namespace
}  // namespace quillmesh::server
