/*
 * Checks how devcompanion arguments become options: which positional word fills arg, how short,
 * long and joined flags share one field, and how a done job id is settled.
 */
#include <gtest/gtest.h>

#include "cli/commands/commands.h"

using namespace quillmesh::cli::commands;
using Args = std::vector<std::string>;

TEST(DevcompanionOptions, QueueDoneAndShortForms) {
    // The first word after the verb fills arg; "other" is dropped, and a switch behind it is still
    // read.
    auto q = parse_dc_options(
        {"queue", "--template", "fix", "--request", "do it", "proj", "other", "--no-llm"});
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q->subcommand, "queue");
    EXPECT_EQ(q->template_name, "fix");
    EXPECT_EQ(q->request, "do it");
    EXPECT_EQ(q->arg, "proj");
    EXPECT_TRUE(q->no_llm);

    // Three spellings write the same field in turn, a, then x, then c, so the last one stays.
    auto shorts = parse_dc_options({"queue", "-t", "a", "-r", "b", "-t=x", "--template=c"});
    EXPECT_EQ(shorts->template_name, "c");
    EXPECT_EQ(shorts->request, "b");

    auto done = parse_dc_options({"done", "j1"});
    EXPECT_EQ(done->job_id, "j1");
    EXPECT_EQ(done->arg, "j1");
    // --id beats the positional id on either side of it, and arg follows job_id.
    for (const Args& args : {Args{"done", "--id", "j2", "j1"}, Args{"done", "j1", "--id", "j2"}}) {
        auto r = parse_dc_options(args);
        EXPECT_EQ(r->job_id, "j2");
        EXPECT_EQ(r->arg, "j2");
    }
    auto empty_done = parse_dc_options({"done"});
    EXPECT_TRUE(empty_done->arg.empty() && empty_done->job_id.empty());
    EXPECT_TRUE(parse_dc_options({"status", "a", "b"})->arg.empty());

    EXPECT_EQ(parse_dc_options({"queue", "-t"}).message(), "-t requires an argument");
    EXPECT_EQ(parse_dc_options({"--workspace"}).message(), "--workspace requires an argument");
}
