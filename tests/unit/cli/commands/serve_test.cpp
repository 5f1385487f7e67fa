/*
 * Checks serve parsing: where the access token comes from, which ports are accepted and what the
 * defaults are. The two-argument form takes the environment's token as a parameter, so most cases
 * here need no real environment variable.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;

TEST(ServeOptions, EnvironmentTokenAndFlagReplacement) {
    auto none = parse_serve_options({}, std::nullopt);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none->host, "");
    // Port 0 means none was given; typing --port 0 is refused below.
    EXPECT_EQ(none->port, 0);
    EXPECT_FALSE(none->allow_remote);
    EXPECT_EQ(none->auth_token, "");
    EXPECT_TRUE(none->open_browser);

    EXPECT_EQ(parse_serve_options({}, std::string("env"))->auth_token, "env");
    EXPECT_EQ(parse_serve_options({"--auth-token", "flag"}, std::string("env"))->auth_token,
              "flag");
    // An empty joined value still replaces the environment's token, so the result is empty and not
    // "env".
    EXPECT_EQ(parse_serve_options({"--auth-token="}, std::string("env"))->auth_token, "");

    auto r = parse_serve_options(
        {"--host", "0.0.0.0", "--port", "65535", "--allow-remote", "--no-browser", "w"},
        std::nullopt);
    EXPECT_EQ(r->host, "0.0.0.0");
    EXPECT_EQ(r->port, 65535);
    EXPECT_TRUE(r->allow_remote);
    EXPECT_FALSE(r->open_browser);
    EXPECT_EQ(parse_serve_options({"--port"}, std::nullopt).message(),
              "--port requires an argument");
    EXPECT_EQ(parse_serve_options({"--port=1"}, std::nullopt)->port, 1);
    // 0 and 65536 lie just outside the range and 99999999999 exceeds 32 bits. The others are not
    // plain digits: signs, blanks, suffixes, hex and separators are refused rather than partly
    // read.
    for (const char* port :
         {"abc", "", "0", "65536", "99999999999", "-1", "+80", "80x", " 80", "0x50", "8_0"}) {
        auto refused = parse_serve_options({"--port", port}, std::nullopt);
        EXPECT_FALSE(refused.ok()) << port;
        EXPECT_EQ(refused.message(),
                  std::string("--port must be a whole number from 1 to 65535: ") + port);
    }
}

TEST(ServeOptions, ReadsTokenFromTheEnvironment) {
    ::setenv("QUILLMESH_TOKEN", "from-env", 1);
    EXPECT_EQ(parse_serve_options({})->auth_token, "from-env");
    ::unsetenv("QUILLMESH_TOKEN");
    // With the variable removed again the token is empty, so no value is kept from the call
    // before.
    EXPECT_EQ(parse_serve_options({})->auth_token, "");
}
