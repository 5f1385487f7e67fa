// The gate at work: forwarding to a fake gh, attribution, the denial log and the two verbs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "core/base/strings.h"
#include "core/loop/gate_commands.h"
#include "core/loop/gate_gh_env.h"
#include "core/loop/loop.h"
#include "gate_record.h"
#include "loop_fixture.h"
#include "platform/json/json_writer.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::core::loop {
namespace {

using Strings = std::vector<std::string>;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

// The fixed start of the attribution line; the tests add the actor and the run id themselves. It
// is written out here, so a new wording in the gate has to be repeated in this place.
const std::string kMarker = "> \xF0\x9F\xA4\x96 AI-assisted";

// A fake gh that stores each call's arguments NUL-separated, one file per call, says
// something on both streams and exits with $FAKE_GH_EXIT.
struct GateFixture {
    // Declared first because the paths below are built from it; members are initialised in the
    // order they stand.
    TempDir t;
    quillmesh::testing::EnvGuard env;
    // Fixes the time for the whole test, so the denial log can be compared byte for byte with its
    // timestamps.
    platform::clock::ScopedFixedTime clock{fixture_time()};
    std::string gh = t("bin/gh");
    std::string calls = t("calls");
    std::string run = t("run");

    GateFixture() {
        quillmesh::testing::make_dirs(calls);
        quillmesh::testing::make_dirs(run);
        // '${FAKE_GH_OUT-gh out}' has no colon, so setting the variable to an empty string gives
        // no output, while leaving it unset gives 'gh out'. The exit code uses ':-', where empty
        // and unset both mean 0.
        quillmesh::testing::write_fake_gh(gh, calls,
                                          "printf \"${FAKE_GH_OUT-gh out}\"\n[ -n \"$FAKE_GH_ERR\" "
                                          "] && printf \"$FAKE_GH_ERR\" >&2\n"
                                          "exit ${FAKE_GH_EXIT:-0}\n");
        // Cleared so that values from the shell that runs the tests, or from a gated run around
        // it, cannot change a result. A test sets what it needs afterwards.
        for (const char* v :
             {"QMX_GATE_TIER", "QMX_GATE_ALLOW", "QMX_GATE_DENY", "QMX_GATE_RUNDIR",
              "QMX_GATE_RUNID", "QMX_GATE_SECRET", "QMX_GATE_ACTOR", "GH_ARGV", "QMX_GH_ARGC",
              "FAKE_GH_EXIT", "FAKE_GH_OUT", "FAKE_GH_ERR", "GH_HOST"})
            env.unset(v);
        env.set("QMX_REAL_GH", gh);
        // Without a record the gate forwards nothing, so the fixture starts with a plain one that
        // keeps no values.
        record();
    }
    // As the shim of a run that kept these values hands it over.
    void record(EnvList kept = {}) {
        // Replaces the whole record: values kept by an earlier call are gone unless they are
        // passed again.
        env.set(kGhRecordVar,
                gh_record_text(quillmesh::testing::test_gh_record(t("gh"), std::move(kept))));
    }
    // The deny list is empty, and the run id is 'r1' on purpose: tests that set QMX_GATE_RUNID to
    // 'run-9' find 'run-9' in the attribution, so that text comes from the environment and not
    // from the policy.
    GatePolicy policy(const std::string& tier, Strings allow) const {
        return GatePolicy{tier, std::move(allow), {}, run, "r1"};
    }
    // The arguments of every call so far, in order.
    std::vector<Strings> gh_calls() const {
        std::vector<Strings> out;
        // The call files are numbered from 0 without gaps, so the first missing number ends the
        // list.
        for (int i = 0; quillmesh::testing::path_exists(calls + "/call-" + std::to_string(i)); ++i)
            out.push_back(quillmesh::testing::fake_gh_call(calls, i));
        return out;
    }
    std::string denials() const { return read_file(run + "/gate-denials.jsonl"); }
    // A verifier's receipt, issued from outside the gated run.
    VerbReport issue_receipt(const Strings& words) {
        // The inner guard takes the run's two variables away only for this call. They are back
        // when it returns, so the test can go on as the gated run. QMX_GATE_SECRET stays, and a
        // receipt issued here can be signed with it.
        quillmesh::testing::EnvGuard outside;
        outside.unset("QMX_GATE_RUNDIR");
        outside.unset("QMX_GATE_RUNID");
        return loop_gate_issue_receipt_cmd(words);
    }
};

TEST(GateForward, ShQuote) {
    // A word is left bare only when each of its characters is harmless to a shell; an empty word
    // still needs quotes or it would vanish. A single quote cannot stand inside single quotes, so
    // it closes them, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
    const std::pair<const char*, const char*> cases[] = {
        {"", "''"},
        {"abc-1.2/x:y=z@w_%+,", "abc-1.2/x:y=z@w_%+,"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"$(rm -rf ~)", "'$(rm -rf ~)'"},
        {"caf\xC3\xA9", "'caf\xC3\xA9'"},
        {"a\nb", "'a\nb'"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(sh_quote(in), out) << in;
}

TEST(GateForward, AttributionGoesFirstAndOnlyOnce) {
    const std::string once = gate_apply_attribution("body", "bot", "r1");
    EXPECT_EQ(once, "\n\n" + kMarker + " by @bot in run `r1`\n\nbody");
    // Text that already starts with the block comes back unchanged, so passing through the gate
    // twice does not stack two blocks.
    EXPECT_EQ(gate_apply_attribution(once, "bot", "r1"), once);
    EXPECT_EQ(gate_apply_attribution("", "a", ""), "\n\n" + kMarker + " by @a in run ``\n\n");
}

TEST(GateForward, EveryBodyReachesGhWithAttribution) {
    GateFixture f;
    f.env.set("QMX_GATE_RUNID", "run-9");
    // QMX_GATE_ACTOR is unset in the fixture, so the gate falls back to 'loop-agent' as the actor.
    const std::string block = "\n\n" + kMarker + " by @loop-agent in run `run-9`\n\n";
    // Every form gh reads as the body: separate, attached, after "=", inside a cluster.
    const Strings argv = {"pr",     "review", "5",        "--body", "line one\n\nline 3",
                          "--body", "--body", "-b",       "x",      "-bY",
                          "-cb",    "z",      "--body=w", "-b=v"};
    auto r = gate_forward(f.policy("L2", {"comment"}), argv, "comment", false);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "[gate] allowed: comment (exit 0)");
    EXPECT_EQ(field(r.data, "status"), "allowed");
    ASSERT_EQ(f.gh_calls().size(), 1u);
    // The block goes in front of the text and behind whatever leads up to it: after '-b' in '-bY'
    // and after the equals sign in '-b=v'. The second '--body' is the value of the first one and
    // is marked as text. In '-cb' only b takes a value, so the next word 'z' is the body.
    EXPECT_EQ(f.gh_calls()[0],
              (Strings{"pr", "review", "5", "--body", block + "line one\n\nline 3", "--body",
                       block + "--body", "-b", block + "x", "-b" + block + "Y", "-cb", block + "z",
                       "--body=" + block + "w", "-b=" + block + "v"}));
    // Whatever the action: a closing comment, a review's body, a new issue's, release notes.
    const struct {
        Strings argv;
        // Handed to gate_forward as it stands, so these cases test the marking and not how a call
        // is classified.
        const char* action;
        std::size_t at;  // the word that carries the text
    } others[] = {
        {{"pr", "close", "5", "-c", "done"}, "close+comment", 4},
        {{"issue", "close", "5", "--comment=done"}, "close+comment", 3},
        {{"issue", "reopen", "5", "-cdone"}, "push+comment", 3},
        {{"pr", "review", "5", "-a", "-b", "ok"}, "approve", 5},
        {{"pr", "review", "5", "-rb", "no"}, "request-changes", 4},
        {{"issue", "create", "-t", "T", "-b", "text"}, "push", 5},
        {{"release", "create", "v1", "-n", "notes"}, "push", 4},
        {{"api", "repos/o/r/issues/5/comments", "-f", "body=hi"}, "comment", 3},
        {{"api", "repos/o/r/issues/5/comments", "-Fbody=hi"}, "comment", 2},
        {{"api", "repos/o/r/issues/5/comments", "--raw-field=body=hi"}, "comment", 2},
    };
    for (const auto& o : others) {
        // A fresh fixture for each case, so that call 0 is the case's own.
        GateFixture g;
        g.env.set("QMX_GATE_RUNID", "run-9");
        const Strings all = {"close", "comment", "approve", "request-changes", "push"};
        auto ran = gate_forward(g.policy("L3", all), o.argv, o.action, true);
        EXPECT_TRUE(ran.ok) << ran.message;
        ASSERT_EQ(g.gh_calls().size(), 1u) << o.argv[1];
        const std::string sent = g.gh_calls()[0][o.at];
        // Searches instead of comparing, because some of these words also hold the flag or the
        // field name, as in '--comment=done' or 'body=hi'.
        EXPECT_NE(sent.find(block), std::string::npos) << o.argv[1] << " " << sent;
    }
    // Words that are no body pass untouched: an edit's labels, a review's -c switch.
    gate_forward(f.policy("L3", {"label"}), {"pr", "edit", "5", "--add-label", "b"}, "label",
                 false);
    // Call 0 was the review at the top of this test; the label edit is call 1.
    ASSERT_EQ(f.gh_calls().size(), 2u);
    EXPECT_EQ(f.gh_calls()[1], (Strings{"pr", "edit", "5", "--add-label", "b"}));
}

TEST(GateForward, BodyFilesReachGhAsPrivateAttributedCopiesAndStayAsTheyWere) {
    GateFixture f;
    f.env.set("QMX_GATE_RUNID", "run-9");
    const std::string tmp = f.t("tmp");
    const std::string copies = f.t("copies");
    quillmesh::testing::make_dirs(tmp);
    quillmesh::testing::make_dirs(copies);
    // Sends the gate's private copies to a folder of our own, where the fake gh can find them and
    // the test can see that none is left.
    f.env.set("TMPDIR", tmp);
    // This gh keeps what each private copy held, and its mode, while it runs.
    quillmesh::testing::write_fake_gh(
        f.gh, f.calls,
        "for c in \"$TMPDIR\"/quillmesh-gh-body-*; do [ -f \"$c\" ] || continue; "
        "cp \"$c\" '" +
            copies + "'/\"${c##*/}\"; stat -c %a \"$c\" >> '" + copies + "'/modes; done\n");
    const std::string body_file = f.t.write("body.md", "from file");
    const std::string empty_file = f.t.write("empty.md", "");
    const std::string link = f.t("link.md");
    std::filesystem::create_symlink(body_file, link);
    // Three of the four words lead to the same body.md, once through a link, and each is replaced
    // on its own. The mode list checked below has one line per copy, so sharing a copy between two
    // flags would show there.
    const Strings argv = {"issue",       "comment",   "5",
                          "--body-file", body_file,   "-F",
                          empty_file,    "-F" + link, "--body-file=" + body_file};
    auto r = gate_forward(f.policy("L2", {"comment"}), argv, "comment", false);
    EXPECT_TRUE(r.ok) << r.message;
    ASSERT_EQ(f.gh_calls().size(), 1u);
    const Strings sent = f.gh_calls()[0];
    // Only the words that hold a path may change. With the same count, the positions in the table
    // below hold for both lists.
    ASSERT_EQ(sent.size(), argv.size());
    const std::string block = "\n\n" + kMarker + " by @loop-agent in run `run-9`\n\n";
    // Position in the call and what the file held. Even an empty file arrives with the block in
    // it.
    const std::pair<std::size_t, std::string> files[] = {
        {4, "from file"}, {6, ""}, {7, "from file"}, {8, "from file"}};
    for (const auto& [at, text] : files) {
        std::string copy = sent[at];
        // Takes the flag off to get at the path: '--body-file=' is 12 characters long, '-F' is 2.
        if (copy.starts_with("--body-file="))
            copy = copy.substr(12);
        else if (copy.starts_with("-F"))
            copy = copy.substr(2);
        ASSERT_TRUE(copy.starts_with(tmp + "/quillmesh-gh-body-")) << sent[at];
        // The fake gh saved the copy under the same file name, so the part after the temporary
        // folder and its slash finds it. The copy itself is already gone by now.
        EXPECT_EQ(read_file(copies + "/" + copy.substr(tmp.size() + 1)), block + text) << at;
    }
    // An api call's body field read from a file, the same way.
    auto api = gate_forward(f.policy("L2", {"comment"}),
                            {"api", "repos/o/r/issues/5/comments", "-F", "body=@" + body_file},
                            "comment", false);
    EXPECT_TRUE(api.ok) << api.message;
    ASSERT_EQ(f.gh_calls().size(), 2u);
    const std::string field = f.gh_calls()[1][3];
    ASSERT_TRUE(field.starts_with("body=@" + tmp + "/quillmesh-gh-body-")) << field;
    // Skips the 6 characters of 'body=@', then the temporary folder and its slash.
    EXPECT_EQ(read_file(copies + "/" + field.substr(6 + tmp.size() + 1)), block + "from file");
    // Four copies from the comment call and one from the api call, each readable and writable by
    // the owner only.
    EXPECT_EQ(read_file(copies + "/modes"), "600\n600\n600\n600\n600\n");
    // The agent's files are as they were, the link a link; no copy outlives the call.
    EXPECT_EQ(read_file(body_file), "from file");
    EXPECT_EQ(read_file(empty_file), "");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

// A gh that keeps a copy of every private body copy it is handed, named as the gate named it.
struct CopyingGate : GateFixture {
    // The base class is built first, so t can already be used in these initialisers.
    std::string tmp = t("tmp");
    std::string copies = t("copies");
    std::string block = "\n\n" + kMarker + " by @loop-agent in run `run-9`\n\n";

    CopyingGate() {
        quillmesh::testing::make_dirs(tmp);
        quillmesh::testing::make_dirs(copies);
        env.set("TMPDIR", tmp);
        env.set("QMX_GATE_RUNID", "run-9");
        // Replaces the fake gh of the base class. This one exits with 0 whatever FAKE_GH_EXIT
        // says, so tests on exit codes need the plain fixture.
        quillmesh::testing::write_fake_gh(
            gh, calls,
            "for c in \"$TMPDIR\"/quillmesh-gh-body-*; do [ -f \"$c\" ] && cp \"$c\" '" + copies +
                "'/\"${c##*/}\"; done; exit 0\n");
    }
    // What a private copy named in `word` (after `prefix`) held while gh ran.
    std::string copy_in(const std::string& word, const std::string& prefix = "") const {
        // Returns the odd word itself instead of a file's text, so the comparison in the test
        // fails and prints what gh was given.
        if (!word.starts_with(prefix + tmp + "/quillmesh-gh-body-"))
            return "<no copy: " + word + ">";
        return read_file(copies + "/" + word.substr(prefix.size() + tmp.size() + 1));
    }
    VerbReport forward(const Strings& argv) {
        // The policy allows every action the tests here need, so a call that does not arrive was
        // stopped for its body or its form and not by the tier.
        const Strings all = {"merge", "close",   "delete", "approve", "request-changes",
                             "push",  "comment", "label",  "assign"};
        // Forwarding starts from the same two steps as a real call: no refusal first, then the
        // action read from the arguments. A test that expects a refusal calls gate_forward or
        // gate_call_refusal directly.
        EXPECT_EQ(gate_call_refusal(argv), "");
        return gate_forward(policy("L3", all), argv, classify_gh_argv(argv), true);
    }
    Strings last_call() const {
        const auto all = gh_calls();
        // Empty when nothing reached gh. The tests then read it with at(), which throws, instead
        // of indexing past the end.
        return all.empty() ? Strings{} : all.back();
    }
};

// Every body flag of every sub-command the gate knows, as its row declares it.
TEST(GateForward, EveryBodyFlagOfEverySubCommandReachesGhMarked) {
    // Counts the flags tried, so the test cannot pass by finding none.
    std::size_t seen = 0;
    for (const auto& row : gh_subcommands()) {
        for (const auto& flag : gh_flag_specs(row)) {
            if (flag.body != GhBody::text && flag.body != GhBody::file) continue;
            CopyingGate g;
            const std::string file = g.t.write("body.md", "agent text");
            Strings argv = {std::string(row.command)};
            // A sub-command can have several words; each must be an argument of its own.
            for (const auto word : base::split_exact(row.sub, ' ')) argv.emplace_back(word);
            // Some sub-commands act on a numbered issue or pull request and get one here, so that
            // the call is complete.
            if (row.target == GhTarget::number) argv.push_back("5");
            argv.push_back("--" + flag.name);
            // The value goes last, which is why sent.back() below is the word that carries the
            // body.
            argv.push_back(flag.body == GhBody::text ? "agent text" : file);
            const std::string shown = argv[0] + " " + std::string(row.sub) + " --" + flag.name;
            auto r = g.forward(argv);
            EXPECT_TRUE(r.ok) << shown << ": " << r.message;
            const Strings sent = g.last_call();
            ASSERT_EQ(sent.size(), argv.size()) << shown;
            if (flag.body == GhBody::text)
                EXPECT_EQ(sent.back(), g.block + "agent text") << shown;
            else
                EXPECT_EQ(g.copy_in(sent.back()), g.block + "agent text") << shown;
            EXPECT_EQ(read_file(file), "agent text") << shown;
            ++seen;
        }
    }
    EXPECT_GT(seen, 0u);
}

// A flag whose text reaches GitHub as a comment, a body or notes is declared as one; a
// secret's or a variable's value is no body.
TEST(GateCommands, EveryFlagNamedForABodyCarriesOne) {
    // Works from the name to the declaration, the other way round from the test before: a flag
    // with one of these names that was declared without a body would be skipped there and is
    // caught here.
    const std::set<std::string> names = {"body", "body-file", "comment", "notes", "notes-file"};
    for (const auto& row : gh_subcommands()) {
        const bool value_not_text =
            (row.command == "secret" || row.command == "variable") && row.sub == "set";
        for (const auto& flag : gh_flag_specs(row)) {
            // A switch may share a name, as the review's --comment does; it takes no value and so
            // carries no text.
            if (!flag.takes_value || !names.count(flag.name) || value_not_text) continue;
            EXPECT_TRUE(flag.body == GhBody::text || flag.body == GhBody::file)
                << row.command << " " << row.sub << " --" << flag.name;
        }
    }
}

TEST(GateForward, GraphqlBodiesAreMarkedAsLiteralsAndVariables) {
    struct Case {
        Strings argv;
        std::size_t at;  // the word that carries the body
        std::string sent;
    };
    CopyingGate g;
    // Inside a quoted GraphQL string a line break has to be written as backslash and n. A variable
    // is sent as a field of its own and gets the block with real line breaks, so the cases use
    // this form for literals and g.block for variables.
    const std::string escaped = "\\n\\n" + kMarker + " by @loop-agent in run `run-9`\\n\\n";
    const std::string file = g.t.write("b.md", "from a file");
    // In the third case the document names only $i; the body is found through the field 'i[body]'.
    // In the fourth no 'b' is sent, so the default inside the document is the text that counts and
    // gets the block.
    const Case cases[] = {
        // A quoted string in the document gets the block, escaped.
        {{"api", "graphql", "-f",
          "query=mutation{addComment(input:{subjectId:\"I\",body:\"hi\"}){x}}"},
         3,
         "query=mutation{addComment(input:{subjectId:\"I\",body:\"" + escaped + "hi\"}){x}}"},
        // A variable sent as the body, or inside the input object.
        {{"api", "graphql", "-f",
          "query=mutation($b:String!){addComment(input:{subjectId:\"I\",body:$b}){x}}", "-f",
          "b=hi"},
         5,
         "b=" + g.block + "hi"},
        {{"api", "graphql", "-f", "query=mutation($i:AddCommentInput!){addComment(input:$i){x}}",
          "-f", "i[subjectId]=I", "-f", "i[body]=hi"},
         7,
         "i[body]=" + g.block + "hi"},
        // A default the call does not replace.
        {{"api", "graphql", "-f",
          "query=mutation($b:String=\"d\"){addComment(input:{subjectId:\"I\",body:$b}){x}}"},
         3,
         "query=mutation($b:String=\"" + escaped +
             "d\"){addComment(input:{subjectId:\"I\",body:$b}){x}}"},
        // Review threads and inline comments are bodies too.
        {{"api", "graphql", "-f",
          "query=mutation{addPullRequestReview(input:{comments:[{path:\"p\",body:\"c\"}]}){x}}"},
         3,
         "query=mutation{addPullRequestReview(input:{comments:[{path:\"p\",body:\"" + escaped +
             "c\"}]}){x}}"},
    };
    for (const auto& c : cases) {
        auto r = g.forward(c.argv);
        EXPECT_TRUE(r.ok) << r.message;
        EXPECT_EQ(g.last_call().at(c.at), c.sent) << c.argv[3];
    }
    // A number is no text; a variable read from a file is one the gate cannot judge at all.
    g.forward({"api", "graphql", "-f", "query=mutation($b:String!){addComment(input:{body:$b}){x}}",
               "-F", "b=12"});
    // With -F gh turns 12 into a number. Adding the block would make it a string, so it goes
    // through as it is.
    EXPECT_EQ(g.last_call().at(5), "b=12");
    EXPECT_NE(gate_call_refusal({"api", "graphql", "-f",
                                 "query=mutation($b:String!){addComment(input:{body:$b}){x}}", "-F",
                                 "b=@" + file}),
              "");
    // A body the gate cannot mark refuses the call.
    EXPECT_EQ(gate_call_refusal({"api", "graphql", "-f",
                                 "query=mutation{addComment(input:{body:\"\"\"x\"\"\"}){x}}"}),
              "the gate cannot mark a body given as a block string (\"\"\"); give it as a quoted "
              "string or a variable");
    // BODY without quotes is an enum value in GraphQL, so there is no string to put the block
    // into, and the call is refused.
    EXPECT_EQ(gate_call_refusal(
                  {"api", "graphql", "-f", "query=mutation{addComment(input:{body:BODY}){x}}"}),
              "the gate cannot mark a body given as 'BODY'");
}

TEST(GateForward, AnApiCallsJsonBodyReachesGhAsAMarkedPrivateCopy) {
    CopyingGate g;
    // Tests several things at once: a key written with an escape that reads 'body', a body inside
    // a list, a second 'body' that is null, and the number 1.50.
    const std::string input =
        "{\"b\\u006fdy\":\"hi \\\"there\\\"\",\"comments\":[{\"path\":\"p\",\"body\":\"c\"}],"
        "\"body\":null,\"n\":1.50}";
    const std::string file = g.t.write("in.json", input);
    const std::string marked = platform::json::quote(g.block + "hi \"there\"");
    // Only the two body strings differ from the input. The escaped key, the null and 1.50 are kept
    // to the letter, which would be lost if the JSON were parsed and written anew.
    const std::string want =
        "{\"b\\u006fdy\":" + marked +
        ",\"comments\":[{\"path\":\"p\",\"body\":" + platform::json::quote(g.block + "c") +
        "}],\"body\":null,\"n\":1.50}";
    auto r = g.forward({"api", "repos/o/r/issues/5/comments", "--input", file});
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(g.copy_in(g.last_call().at(3)), want);
    EXPECT_EQ(read_file(file), input);
    // Marking it again changes nothing.
    const std::string again = g.t.write("again.json", want);
    g.forward({"api", "repos/o/r/issues/5/comments", "--input=" + again});
    EXPECT_EQ(g.copy_in(g.last_call().at(2), "--input="), want);
    // A body the gate cannot read or mark refuses the call; a read sends none.
    const std::pair<std::string, std::string> refused[] = {
        {"{\"body\":1}", "the gate cannot mark a JSON body member that is not a string (--input)"},
        {"{\"body\":\"x\"", "the gate cannot read the JSON body this call sends (--input): "},
    };
    for (const auto& [text, why] : refused) {
        const std::string bad = g.t.write("bad.json", text);
        auto denied =
            gate_forward(g.policy("L3", {"comment"}),
                         {"api", "repos/o/r/issues/5/comments", "--input", bad}, "comment", false);
        EXPECT_FALSE(denied.ok);
        EXPECT_NE(denied.message.find(why), std::string::npos) << denied.message;
    }
    // Taken after the refused calls, so the check below counts just the one call that follows.
    const std::size_t before = g.gh_calls().size();
    g.forward({"api", "repos/o/r/issues", "-X", "GET", "--input", file});
    ASSERT_EQ(g.gh_calls().size(), before + 1);
    // The word is still the agent's own path and not that of a copy: a GET posts no text, so there
    // is nothing to mark.
    EXPECT_EQ(g.last_call().at(5), file);
}

TEST(GateForward, ABodyTheGateCannotReadRefusesTheCall) {
    GateFixture f;
    quillmesh::testing::make_dirs(f.t("dir"));
    // Opening a pipe without a writer for reading would normally wait for one. The gate has to
    // turn it down as a body file instead of hanging here.
    ASSERT_EQ(::mkfifo(f.t("fifo").c_str(), 0600), 0);
    for (const std::string& path : {f.t("missing"), f.t("dir"), f.t("fifo")}) {
        auto r = gate_forward(f.policy("L2", {"comment"}),
                              {"pr", "comment", "5", "--body-file", path}, "comment", false);
        EXPECT_FALSE(r.ok) << path;
        EXPECT_NE(r.message.find("the gate cannot read the body file '" + path + "'"),
                  std::string::npos)
            << r.message;
    }
    EXPECT_TRUE(f.gh_calls().empty());
    // A refused call leaves its body file alone.
    const std::string body = f.t.write("body.md", "b");
    gate_forward(f.policy("L1", {}), {"pr", "comment", "5", "-F", body}, "comment", false);
    EXPECT_EQ(read_file(body), "b");
}

TEST(GateForward, GhOutcomeBecomesTheReport) {
    // gh speaks to the agent itself; the report carries only how it ended.
    struct Case {
        const char* exit;
        bool ok;
        const char* status;
        const char* message;
    };
    // The message says 'allowed' even when gh fails, since that is the gate's verdict. Whether gh
    // succeeded is in ok and in the status, where any exit code but 0 is 'gh_error'.
    const Case cases[] = {
        {"0", true, "allowed", "[gate] allowed: label (exit 0)"},
        {"1", false, "gh_error", "[gate] allowed: label (exit 1)"},
        {"4", false, "gh_error", "[gate] allowed: label (exit 4)"},
    };
    for (const auto& c : cases) {
        GateFixture f;
        // Set to empty and not unset, so the fake gh prints nothing.
        f.env.set("FAKE_GH_OUT", "");
        f.env.set("FAKE_GH_EXIT", c.exit);
        auto r = gate_forward(f.policy("L3", {"label"}), {"issue", "edit", "1"}, "label", false);
        EXPECT_EQ(r.ok, c.ok) << c.message;
        EXPECT_EQ(field(r.data, "status"), c.status);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(GateForward, DenialsAreLoggedRedactedOneLineEach) {
    GateFixture f;
    const GatePolicy p = f.policy("L1", {});
    // The last word has a quote and a line break, which would split the log line if they were
    // written raw. It follows a word with 'Secret' in it and is masked in the log.
    auto r = gate_forward(p, {"pr", "merge", "--subject", "my-token", "--body=Secret1", "q\"\n"},
                          "merge", false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "[gate] denied (tier L1 is read-only; mutating action 'merge' denied): tier=L1 "
              "action='merge' (exit 2)");
    EXPECT_EQ(field(r.data, "status"), "denied");
    gate_deny(p, {"secret", "x", "y"}, "push", "because");
    gate_deny(p, {}, "", "r");
    // In these records a word with 'token' or 'secret' in any letter case is masked together with
    // the word after it: in the second one 'secret' and 'x' are hidden and 'y' stays. A call
    // without arguments gives an empty list. Records are added at the end, one line each.
    EXPECT_EQ(f.denials(),
              "{\"ts\":\"2026-05-02T12:00:00.000Z\",\"action\":\"merge\",\"tier\":\"L1\",\"argv\":"
              "[\"pr\",\"merge\",\"--subject\",\"[redacted]\",\"[redacted]\",\"[redacted]\"],"
              "\"reason\":\"tier L1 is read-only; mutating action 'merge' denied\"}\n"
              "{\"ts\":\"2026-05-02T12:00:00.000Z\",\"action\":\"push\",\"tier\":\"L1\",\"argv\":"
              "[\"[redacted]\",\"[redacted]\",\"y\"],\"reason\":\"because\"}\n"
              "{\"ts\":\"2026-05-02T12:00:00.000Z\",\"action\":\"\",\"tier\":\"L1\",\"argv\":[],"
              "\"reason\":\"r\"}\n");
    EXPECT_TRUE(f.gh_calls().empty());
    // Without a run directory nothing is written, and the answer is the same.
    GatePolicy no_dir = p;
    no_dir.run_dir.clear();
    EXPECT_EQ(gate_deny(no_dir, {"pr"}, "push", "x").message,
              "[gate] denied (x): tier=L1 action='push' (exit 2)");
}

TEST(GateForward, ADenialThatCannotBeLoggedSaysWhyAndALinkLeadingOutIsNotWrittenThrough) {
    TempDir t;
    // A folder where the log goes: the append fails.
    quillmesh::testing::make_dirs(t("run/gate-denials.jsonl"));
    // The call stays denied when the log cannot be written; the trouble only adds a second line to
    // the message.
    const auto r = gate_deny(GatePolicy{"L1", {}, {}, t("run"), "r"}, {"pr"}, "merge", "no");
    EXPECT_FALSE(r.ok);
    // rfind from position 0 tests the start only, because the text after the last colon comes from
    // the system.
    EXPECT_EQ(r.message.rfind("[gate] denied (no): tier=L1 action='merge' (exit 2)\n"
                              "[gate] the denial was not logged: cannot append to " +
                                  t("run/gate-denials.jsonl") + ": ",
                              0),
              0u)
        << r.message;
    // A log that is a link leading out of the run's folder is refused, the target untouched.
    t.write("victim", "mine\n");
    quillmesh::testing::make_dirs(t("run2"));
    std::filesystem::create_symlink(t("victim"), t("run2/gate-denials.jsonl"));
    const auto linked = gate_deny(GatePolicy{"L1", {}, {}, t("run2"), "r"}, {"pr"}, "merge", "no");
    EXPECT_NE(linked.message.find("not logged: cannot append to " + t("run2/gate-denials.jsonl") +
                                  ": a link leading outside " + t("run2")),
              std::string::npos)
        << linked.message;
    EXPECT_EQ(read_file(t("victim")), "mine\n");
    // One that stays inside is followed.
    t.write("run3/log/denials", "");
    // The target of a relative link is looked up from the folder the link is in, so this one stays
    // inside run3.
    std::filesystem::create_symlink("log/denials", t("run3/gate-denials.jsonl"));
    const auto inside = gate_deny(GatePolicy{"L1", {}, {}, t("run3"), "r"}, {"pr"}, "merge", "no");
    EXPECT_EQ(inside.message, "[gate] denied (no): tier=L1 action='merge' (exit 2)");
    EXPECT_NE(read_file(t("run3/log/denials")).find("\"reason\":\"no\""), std::string::npos);
}

// Our standard input as a terminal for the scope, as an agent running in a pseudo-terminal
// has it.
struct TerminalStdin {
    // Taken before standard input is replaced, so the destructor can put it back. The members are
    // set in this order, ahead of the constructor's body.
    int saved = ::dup(STDIN_FILENO);
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    TerminalStdin() {
        // The slave side can be opened only after both grantpt and unlockpt have succeeded.
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        if (slave < 0 || ::dup2(slave, STDIN_FILENO) < 0)
            throw std::runtime_error("no pseudo-terminal");
        ::close(slave);
    }
    // Standard input is put back first; closing the master while it was still the slave would
    // leave it on a terminal that has hung up.
    ~TerminalStdin() {
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
        ::close(master);
    }
};

TEST(GateForward, GhRunsInTheRunsEnvironmentNeverTheAgents) {
    GateFixture f;
    // This gh writes down its whole environment and whether its standard input is a terminal, the
    // two things the gate has to control.
    quillmesh::testing::write_fake_gh(f.gh, f.calls,
                                      "env > '" + f.calls +
                                          "/env'\nif [ -t 0 ]; then echo tty; else echo none; "
                                          "fi > '" +
                                          f.calls + "/stdin'\n");
    // The agent's own values of everything gh reads for where and how it runs.
    const std::pair<const char*, const char*> agents[] = {
        {"GH_HOST", "evil.example/api/v3/repos/o/r/pulls/7/reviews?"},
        {"GH_REPO", "x/y"},
        {"GH_CONFIG_DIR", "/agent/gh"},
        {"XDG_CONFIG_HOME", "/agent/config"},
        {"XDG_DATA_HOME", "/agent/data"},
        {"HTTPS_PROXY", "http://agent:1"},
        {"https_proxy", "http://agent:1"},
        {"HTTP_PROXY", "http://agent:1"},
        {"ALL_PROXY", "socks5://agent:1"},
        {"NO_PROXY", "*"},
        {"SSL_CERT_FILE", "/agent/ca.pem"},
        {"SSL_CERT_DIR", "/agent/certs"},
        {"GH_DEBUG", "api"},
        {"GH_PAGER", "/agent/pager"},
        {"PAGER", "/agent/pager"},
        {"GH_EDITOR", "/agent/editor"},
        {"GIT_EDITOR", "/agent/editor"},
        {"VISUAL", "/agent/editor"},
        {"EDITOR", "/agent/editor"},
        {"GH_BROWSER", "/agent/browser"},
        {"BROWSER", "/agent/browser"},
        {"GH_PROMPT_DISABLED", ""},
        {"GH_NO_UPDATE_NOTIFIER", ""},
    };
    // Each value holds 'agent', 'evil.example', '*' or nothing, or is named below, so the checks
    // can tell it from the run's own.
    for (const auto& [name, value] : agents) f.env.set(name, value);
    f.env.set("GH_TOKEN", "the-agents-token");
    // Four values kept from the run. Three of these names are also set by the agent above with
    // other values, and the run's must win.
    f.record({{"GH_HOST", "ghe.example:8443"},
              {"HTTPS_PROXY", "http://proxy.run:8080"},
              {"SSL_CERT_FILE", "/run/ca.pem"},
              {"XDG_CONFIG_HOME", "/run/config"}});
    {
        // The braces limit the terminal to the one gate call; the test's own standard input is
        // back before the results are read.
        TerminalStdin terminal;
        auto r = gate_forward(f.policy("L1", {}), {"pr", "view", "7"}, "", false);
        ASSERT_TRUE(r.ok) << r.message;
    }
    const std::string env = read_file(f.calls + "/env");
    std::set<std::string> lines;
    // Whole lines in a set, so a wanted variable must match in name and full value and not just as
    // part of a longer line.
    for (const auto line : base::split_exact(env, '\n')) lines.emplace(line);
    const std::string folders = f.t("gh");
    for (const std::string& want : std::vector<std::string>{
             "GH_HOST=ghe.example:8443", "HTTPS_PROXY=http://proxy.run:8080",
             "SSL_CERT_FILE=/run/ca.pem", "XDG_CONFIG_HOME=/run/config",
             "GH_CONFIG_DIR=" + folders + "/config", "XDG_DATA_HOME=" + folders + "/data",
             std::string("GH_PROMPT_DISABLED=1"), std::string("GH_NO_UPDATE_NOTIFIER=1"),
             std::string("GH_TOKEN=the-agents-token")})
        EXPECT_TRUE(lines.count(want)) << want << " in\n" << env;
    EXPECT_EQ(env.find("/agent"), std::string::npos) << env;
    EXPECT_EQ(env.find("evil.example"), std::string::npos) << env;
    // The line break in front ties the name to the start of a line. Without it 'EDITOR=' would
    // also match the end of a longer name. The last entry is the record itself, which is not
    // handed on to gh.
    for (const char* gone : {"GH_REPO=", "https_proxy=", "HTTP_PROXY=", "ALL_PROXY=", "NO_PROXY=",
                             "GH_DEBUG=", "PAGER=", "EDITOR=", "BROWSER=", "QMX_GH_RUN="})
        EXPECT_EQ(env.find("\n" + std::string(gone)), std::string::npos) << gone << "\n" << env;
    // A terminal would let gh ask for text the gate never sees.
    EXPECT_EQ(read_file(f.calls + "/stdin"), "none\n");
}

TEST(GateForward, WithoutTheRunsRecordOrWithOneGhCannotRunByNothingIsForwarded) {
    struct Case {
        const char* what;
        std::function<void(GateFixture&)> set_up;
        // A function, since one of the reasons holds a path that is known only once the fixture
        // exists.
        std::function<std::string(const GateFixture&)> reason;
    };
    const Case cases[] = {
        {"no record", [](GateFixture& f) { f.env.unset(kGhRecordVar); },
         [](const GateFixture&) {
             return "no gh environment recorded (QMX_GH_RUN): the gate runs gh only for a loop "
                    "run's shim";
         }},
        {"a host with a path",
         [](GateFixture& f) {
             f.record({{"GH_HOST", "h.example/api/v3/repos/o/r/pulls/7?"}});
         },
         [](const GateFixture&) {
             return "the run's GH_HOST 'h.example/api/v3/repos/o/r/pulls/7?' is not a "
                    "host[:port]: gh would send every call elsewhere";
         }},
        {"a repository that moves the host",
         [](GateFixture& f) {
             f.record({{"GH_REPO", "h.example#/o/r"}});
         },
         [](const GateFixture&) {
             return "the run's GH_REPO 'h.example#/o/r' is not [HOST/]OWNER/REPO with a "
                    "host[:port]";
         }},
        {"the run has ended", [](GateFixture& f) { std::filesystem::remove_all(f.t("gh/config")); },
         [](const GateFixture& f) {
             return "the run's gh folder " + f.t("gh/config") + " is gone: its run has ended";
         }},
    };
    for (const auto& c : cases) {
        GateFixture f;
        // Runs after the fixture has written a good record, so each case spoils exactly one thing.
        c.set_up(f);
        // A plain read at the lowest tier: a bad or missing record stops even the calls that no
        // policy would deny.
        auto r = gate_forward(f.policy("L1", {}), {"pr", "view", "7"}, "", false);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.message, "[gate] denied (" + c.reason(f) + "): tier=L1 action='' (exit 2)")
            << c.what;
        EXPECT_TRUE(f.gh_calls().empty()) << c.what;
    }
}

// The installed gh's own commands decide what is an alias or an extension to it.
TEST(GateExec, TheInstalledGhsBuiltInCommandsDecideWhatIsItsOwn) {
    GateFixture f;
    f.env.set("QMX_GATE_TIER", "L1");
    GhRunRecord newer = quillmesh::testing::test_gh_record(f.t("gh"));
    // The record names the commands this gh has. 'issue' is left out, so it is denied although gh
    // normally has it, and 'cache' passes because it is listed.
    newer.builtins = {"the installed gh", {"pr", "cache", "help"}};
    f.env.set(kGhRecordVar, gh_record_text(newer));
    EXPECT_TRUE(loop_gate_exec({"cache", "list"}).ok);
    EXPECT_TRUE(loop_gate_exec({"help", "cache"}).ok);
    auto r = loop_gate_exec({"issue", "list"});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "[gate] denied (gh command 'issue' is not built into the installed gh: gh would run "
              "an alias or extension of that name): tier=L1 action='unknown' (exit 2)");
    // The denied call is not among them, so it was stopped before gh was started.
    EXPECT_EQ(f.gh_calls(), (std::vector<Strings>{{"cache", "list"}, {"help", "cache"}}));
}

TEST(GateForward, NoRealGhIsADenial) {
    // Unset, a folder and a path that does not exist: all three must end in the same denial. Going
    // on to look for a gh elsewhere could find the gate's own shim and start it again.
    for (const char* real : {"", "dir", "missing"}) {
        GateFixture f;
        quillmesh::testing::make_dirs(f.t("dir"));
        if (std::string(real).empty())
            f.env.unset("QMX_REAL_GH");
        else
            f.env.set("QMX_REAL_GH", f.t(real));
        auto r = gate_forward(f.policy("L3", {"label"}), {"pr", "edit"}, "label", false);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(field(r.data, "status"), "denied");
        EXPECT_NE(r.message.find("QMX_REAL_GH unset \xE2\x80\x94 refusing to recurse"),
                  std::string::npos);
        EXPECT_TRUE(f.gh_calls().empty());
    }
}

TEST(GateExec, ArgumentsComeFromTheShimLosslessFormThenGhArgvThenTheCommandLine) {
    GateFixture f;
    f.env.set("QMX_GATE_TIER", "L3");
    // The blank after the comma is not part of the name, as the label edits below are allowed.
    f.env.set("QMX_GATE_ALLOW", "label, comment");
    f.env.set("QMX_GATE_RUNDIR", f.run);
    // One argument per line. The empty line is dropped, so this form cannot carry an empty
    // argument, nor one with a line break in it.
    f.env.set("GH_ARGV", "issue\n\nedit\n1\n--add-label\nx\n");
    EXPECT_TRUE(loop_gate_exec({"ignored"}).ok);
    // Holds just what the line form loses: an argument with a line break and an empty one.
    const Strings lossless = {"issue", "edit", "1", "--add-label", "a\nb", ""};
    f.env.set("QMX_GH_ARGC", "6");
    // The variables are numbered from 1, and the count set above must match the size of the list.
    for (std::size_t i = 0; i < lossless.size(); ++i)
        f.env.set("QMX_GH_ARG_" + std::to_string(i + 1), lossless[i]);
    // GH_ARGV is still set here, so this also shows that the numbered form is used first.
    EXPECT_TRUE(loop_gate_exec({}).ok);
    f.env.unset("QMX_GH_ARGC");
    f.env.unset("GH_ARGV");
    EXPECT_TRUE(loop_gate_exec({"issue", "edit", "--add-label", "x"}).ok);
    EXPECT_EQ(f.gh_calls(), (std::vector<Strings>{{"issue", "edit", "1", "--add-label", "x"},
                                                  lossless,
                                                  {"issue", "edit", "--add-label", "x"}}));
}

TEST(GateExec, MergeNeedsASignedReceipt) {
    GateFixture f;
    f.env.set("QMX_GATE_TIER", "L3");
    f.env.set("QMX_GATE_ALLOW", "merge");
    f.env.set("QMX_GATE_RUNDIR", f.run);
    const Strings merge = {"pr", "merge", "12", "--repo", "o/r"};
    // Without a secret the merge is denied with a reason of its own, before any question of a
    // receipt being there.
    auto unsigned_gate = loop_gate_exec(merge);
    EXPECT_FALSE(unsigned_gate.ok);
    EXPECT_EQ(unsigned_gate.message,
              "[gate] denied (no verifier receipt can be verified: QMX_GATE_SECRET is not set): "
              "tier=L3 action='merge' (exit 2)");
    f.env.set("QMX_GATE_SECRET", "k");
    // Now a signature could be checked, but no receipt exists yet, so the reason changes.
    auto no_receipt = loop_gate_exec(merge);
    EXPECT_NE(
        no_receipt.message.find("requires a fresh verifier receipt (loop gate-issue-receipt)"),
        std::string::npos);
    ASSERT_TRUE(f.issue_receipt({f.run, "merge", "--repo", "o/r"}).ok);
    auto passed = loop_gate_exec(merge);
    EXPECT_TRUE(passed.ok) << passed.message;
    EXPECT_EQ(f.gh_calls(), std::vector<Strings>{merge});
    // The receipt is bound to o/r: another repository is refused.
    EXPECT_FALSE(loop_gate_exec({"pr", "merge", "12", "--repo", "o/other"}).ok);
    // ... and so is o/r on another host.
    EXPECT_FALSE(loop_gate_exec({"pr", "merge", "12", "--repo", "evil.example/o/r"}).ok);
    // A call that names no host goes where the run's GH_HOST sends it; the agent's own is
    // never read.
    f.record({{"GH_HOST", "evil.example"}});
    EXPECT_FALSE(loop_gate_exec(merge).ok);
    // Host names match in any letter case, and a call without a host counts as github.com, so the
    // receipt fits again.
    f.record({{"GH_HOST", "GitHub.com"}});
    f.env.set("GH_HOST", "evil.example");
    EXPECT_TRUE(loop_gate_exec(merge).ok);
    // Only the two good merges reached gh. Both used the same receipt, so one use does not spend
    // it.
    EXPECT_EQ(f.gh_calls(), (std::vector<Strings>{merge, merge}));
}

TEST(GateCheck, VerdictLines) {
    struct Case {
        Strings words;
        // Put into GH_ARGV; an empty string counts as not given, and the words are used instead.
        const char* gh_argv;
        bool ok;
        const char* line;
    };
    // The tier is shown as it was given: 'l3' stays in small letters and still allows what L3
    // allows. Without --tier the line shows the environment's 'env-tier', which lets a read
    // through. Once gh's words have begun, '--tier' belongs to gh, so the fourth merge case is
    // denied for a flag gh pr merge does not have.
    const Case cases[] = {
        {{"--tier", "L1", "pr", "merge", "12"},
         "",
         false,
         "action=merge verdict=deny tier=L1 receipt=false reason=tier L1 is read-only; mutating "
         "action 'merge' denied"},
        {{"pr", "view", "1"}, "", true, "action= verdict=allow tier=env-tier receipt=false"},
        {{"--tier", "l3", "--allow", "comment", "issue", "comment", "1", "-b", "x"},
         "",
         true,
         "action=comment verdict=allow tier=l3 receipt=false"},
        // After the gate's own flags every word is gh's, flags included, with or without "--".
        {{"--tier", "L1", "api", "-X", "PUT", "repos/o/r/pulls/1/merge"},
         "",
         false,
         "action=merge verdict=deny tier=L1 receipt=false reason=tier L1 is read-only; mutating "
         "action 'merge' denied"},
        {{"--tier", "L1", "--", "api", "-X", "PUT", "repos/o/r/pulls/1/merge"},
         "",
         false,
         "action=merge verdict=deny tier=L1 receipt=false reason=tier L1 is read-only; mutating "
         "action 'merge' denied"},
        {{"--tier=L3", "--allow=comment", "--", "pr", "comment", "3", "-R", "o/r", "-b", "x"},
         "",
         true,
         "action=comment verdict=allow tier=L3 receipt=false"},
        {{"pr", "merge", "12", "--tier", "L1"},
         "",
         false,
         "action=merge verdict=deny tier=env-tier receipt=false reason=gh flag '--tier' is not one "
         "the gate can read for gh pr merge"},
        // No call is never allowed, nor a gate flag without its value.
        {{"--tier", "L3"},
         "",
         false,
         "action= verdict=deny tier=L3 receipt=false reason=no gh call given"},
        {{"--"},
         "",
         false,
         "action= verdict=deny tier=env-tier receipt=false reason=no gh call given"},
        {{"--tier"},
         "",
         false,
         "action= verdict=deny tier=env-tier receipt=false reason=--tier needs a value"},
        // GH_ARGV replaces the words but the flags still count.
        {{"--tier", "L2", "--allow", "comment"},
         "pr\ncomment\n3\n-b\nx\n",
         true,
         "action=comment verdict=allow tier=L2 receipt=false"},
    };
    for (const auto& c : cases) {
        GateFixture f;
        // Not a real tier name, so a line that shows it proves the value came from the
        // environment.
        f.env.set("QMX_GATE_TIER", "env-tier");
        f.env.set("GH_ARGV", c.gh_argv);
        auto r = loop_gate_check(c.words);
        EXPECT_EQ(r.ok, c.ok) << c.line;
        EXPECT_EQ(r.message, c.line);
        EXPECT_EQ(field(r.data, "verdict"), c.ok ? "allow" : "deny");
        // A check only answers; gh is not started even when the verdict is 'allow'.
        EXPECT_TRUE(f.gh_calls().empty());
    }
}

TEST(GateCheck, ReceiptCountsOnlyForMergeAndCloseWithARunDirectory) {
    GateFixture f;
    f.env.set("QMX_GATE_RUNDIR", f.run);
    ASSERT_TRUE(f.issue_receipt({f.run, "merge", "--secret", "k"}).ok);
    // The call as the shim gives it.
    f.env.set("GH_ARGV", "pr\nmerge\n3\n-R\no/r");
    const Strings merge = {"--tier", "L3", "--allow", "merge,comment"};
    EXPECT_EQ(loop_gate_check(merge).message, "action=merge verdict=allow tier=L3 receipt=true");
    Strings other_key = merge;
    // The receipt was issued with the key 'k', so with 'x' it does not verify.
    other_key.insert(other_key.end(), {"--secret", "x"});
    EXPECT_NE(loop_gate_check(other_key).message.find("receipt=false"), std::string::npos);
    f.env.set("QMX_GATE_SECRET", "k");
    f.env.set("GH_ARGV", "pr\ncomment\n3\n-R\no/r\n-b\nx");
    // The right key is set and the receipt is still there, yet the line says false: a comment
    // needs no receipt, so none is counted for it.
    EXPECT_EQ(loop_gate_check(merge).message, "action=comment verdict=allow tier=L3 receipt=false");
    f.env.set("GH_ARGV", "pr\nmerge\n3\n-R\no/r");
    f.env.set("QMX_GATE_RUNDIR", "");
    // With no run directory there is nowhere to find the receipt, and the merge that passed above
    // is denied.
    EXPECT_FALSE(loop_gate_check(merge).ok);
}

}  // namespace
}  // namespace quillmesh::core::loop
