// Verifier receipts: what is written, what is signed, and which calls a receipt lets through.
#include <gtest/gtest.h>

#include "core/base/paths.h"
#include "core/loop/loop.h"
#include "loop_fixture.h"
#include "platform/clock/clock.h"
#include "platform/crypto/sha256.h"
#include "process_guards.h"
#include "test_support.h"

namespace quillmesh::core::loop {
namespace {

using Strings = std::vector<std::string>;
using quillmesh::testing::EnvGuard;
using quillmesh::testing::TempDir;
using namespace std::chrono;

// Issues receipts into a temporary run directory and asks gate_find_receipt whether a given
// action, repo, number and secret get through. The clock is held at this moment, so the time
// stamps, the nonce and the signature can be worked out in the test and compared byte for byte.
// Issuing with --secret sets QMX_GATE_SECRET for the process, so a later issue without the flag is
// signed too; each fixture therefore begins by unsetting it.
const platform::clock::TimePoint kIssued = sys_days{year{2026} / 5 / 2} + hours{12};

// Cases that must not influence each other each need their own fixture: it brings an empty run
// directory, no secret or actor from the environment, and the clock set back to kIssued.
struct ReceiptFixture {
    TempDir run;
    EnvGuard env;
    platform::clock::ScopedFixedTime clock{kIssued};
    ReceiptFixture() {
        env.unset("QMX_GATE_SECRET");
        env.unset("QMX_GATE_ACTOR");
    }
    // Puts the run directory and the action merge in front, so extra holds flags only. A test of
    // another action calls the command itself.
    VerbReport issue(Strings extra) {
        Strings words = {run.path(), "merge"};
        words.insert(words.end(), extra.begin(), extra.end());
        return loop_gate_issue_receipt_cmd(words);
    }
    std::string file() const { return quillmesh::testing::read_file(run("gate-receipt.json")); }
    // Looks at the receipt on disk at the time of the call, under whichever fixed clock is then in
    // force, so a test can edit the file or move the time between two calls. The reason for a
    // refusal is not kept.
    bool finds(const std::string& action, const std::string& repo, const std::string& number,
               const std::string& secret) const {
        return gate_find_receipt(run.path(), action, repo, number, secret).has_value();
    }
};

TEST(Receipt, IssuedFileIsSignedAndAnOutsiderCanCheckTheSignature) {
    ReceiptFixture f;
    auto r =
        f.issue({"--actor", "ver\"ifier\n", "--repo", "o/r", "--number", "7", "--secret", "k"});
    ASSERT_TRUE(r.ok) << r.message;
    // The nonce is the issue time in microseconds, a dash and the process id: 1777723200000000
    // comes first here.
    const std::string nonce =
        std::to_string(duration_cast<microseconds>(kIssued.time_since_epoch()).count()) + "-" +
        std::to_string(::getpid());
    // The signed text has its keys in alphabetical order, while the file below has another order
    // and a signature besides. A checker must rebuild this text from the fields and not hash the
    // file as it stands.
    const std::string payload =
        "{\"action\":\"merge\",\"actor\":\"ver\\\"ifier\\n\",\"expires_at\":\"2026-05-02T13:00:00."
        "000Z\",\"issued_at\":\"2026-05-02T12:00:00.000Z\",\"nonce\":\"" +
        nonce + "\",\"number\":\"7\",\"repo\":\"o/r\"}";
    EXPECT_EQ(gate_canonical_payload("merge", "ver\"ifier\n", "o/r", "7",
                                     "2026-05-02T12:00:00.000Z", "2026-05-02T13:00:00.000Z", nonce),
              payload);
    const std::string sig = platform::crypto::hmac_sha256_hex("k", payload);
    EXPECT_EQ(f.file(),
              "{\"action\":\"merge\",\"actor\":\"ver\\\"ifier\\n\",\"repo\":\"o/r\","
              "\"number\":\"7\",\"issued_at\":\"2026-05-02T12:00:00.000Z\","
              "\"expires_at\":\"2026-05-02T13:00:00.000Z\",\"nonce\":\"" +
                  nonce + "\",\"signature\":\"" + sig + "\"}\n");
    EXPECT_EQ(r.message,
              "receipt issued for merge (actor ver\"ifier\n, expires "
              "2026-05-02T13:00:00.000Z) bound to o/r#7 \xE2\x86\x92 " +
                  f.run("gate-receipt.json"));
    EXPECT_EQ(field(r.data, "status"), "issued");
    // --secret set the variable for the rest of this process.
    EXPECT_EQ(base::env_or_empty("QMX_GATE_SECRET"), "k");
    // The file carries the signature made with the secret, not the secret.
    EXPECT_EQ(f.file().find("\"k\""), std::string::npos);
}

TEST(Receipt, BindingActionAndSecretDecideWhatPasses) {
    struct Case {
        Strings flags;
        const char* action;
        const char* repo;
        const char* number;
        const char* secret;
        bool found;
    };
    // What a receipt does not name is left open: with only --repo o/r number 99 passes, with only
    // --number 7 the repo x/y passes but number 8 does not. Case matters in the owner and name
    // (O/r fails) but not in the host (GHE.example passes).
    const Case cases[] = {
        {{}, "merge", "any/repo", "1", "k", true},
        {{}, "close", "any/repo", "1", "k", false},
        {{"--repo", "o/r"}, "merge", "o/r", "99", "k", true},
        {{"--repo", "o/r"}, "merge", "O/r", "99", "k", false},
        {{"--number", "7"}, "merge", "x/y", "7", "k", true},
        {{"--number", "7"}, "merge", "x/y", "8", "k", false},
        // The host: the one the receipt names, github.com when it names none.
        {{"--repo", "o/r"}, "merge", "github.com/o/r", "1", "k", true},
        {{"--repo", "o/r"}, "merge", "evil.example/o/r", "1", "k", false},
        {{}, "merge", "evil.example/o/r", "1", "k", false},
        {{"--repo", "ghe.example/o/r"}, "merge", "GHE.example/o/r", "1", "k", true},
        {{"--repo", "ghe.example/o/r"}, "merge", "o/r", "1", "k", false},
        {{}, "merge", "https://evil.example/o/r", "1", "k", false},
        // Signed under another key, or checked without one: never accepted.
        {{}, "merge", "o/r", "1", "other", false},
        {{}, "merge", "o/r", "1", "", false},
    };
    for (const auto& c : cases) {
        ReceiptFixture f;
        Strings flags = c.flags;
        // Each receipt is signed with k, so the rows with another or an empty secret vary only the
        // checking side.
        flags.insert(flags.end(), {"--secret", "k"});
        ASSERT_TRUE(f.issue(flags).ok);
        EXPECT_EQ(f.finds(c.action, c.repo, c.number, c.secret), c.found)
            << ::testing::PrintToString(c.flags) << " " << c.action << " " << c.repo << " "
            << c.number << " '" << c.secret << "'";
    }
}

TEST(Receipt, UnsignedReceiptIsWrittenWithAWarningAndNeverPasses) {
    ReceiptFixture f;
    auto r = f.issue({});
    ASSERT_TRUE(r.ok);
    // The closing brace in the search shows that the signature is empty, not merely short.
    EXPECT_NE(f.file().find("\"signature\":\"\"}"), std::string::npos);
    EXPECT_NE(r.message.find("\nwarning: "), std::string::npos);
    EXPECT_NE(r.message.find("QMX_GATE_SECRET"), std::string::npos);
    // An empty secret must not match an empty signature.
    EXPECT_FALSE(f.finds("merge", "o/r", "1", ""));
    EXPECT_FALSE(f.finds("merge", "o/r", "1", "k"));
}

TEST(Receipt, ExpiryAndTtlWords) {
    struct Case {
        Strings flags;
        int lasts;  // seconds
    };
    // Zero, negative and non-numeric lifetimes fall back to an hour. The joined form --ttl=60 is
    // not read as the flag, so it gives 3600 and not 60.
    const Case cases[] = {
        {{"--ttl", "90"}, 90},     {{"--ttl", "0"}, 3600}, {{"--ttl", "-5"}, 3600},
        {{"--ttl", "soon"}, 3600}, {{"--ttl=60"}, 3600},
    };
    for (const auto& c : cases) {
        ReceiptFixture f;
        Strings flags = c.flags;
        flags.insert(flags.end(), {"--secret", "k"});
        ASSERT_TRUE(f.issue(flags).ok);
        {
            // The moment of expiry still passes. The braces end this clock before the next one is
            // set.
            platform::clock::ScopedFixedTime at_expiry{kIssued + seconds(c.lasts)};
            EXPECT_TRUE(f.finds("merge", "o/r", "1", "k")) << ::testing::PrintToString(c.flags);
        }
        // One millisecond later, the smallest step the written time can show: with 90 seconds,
        // 12:01:30.000 passes and 12:01:30.001 fails.
        platform::clock::ScopedFixedTime after{kIssued + seconds(c.lasts) + nanoseconds(1000000)};
        EXPECT_FALSE(f.finds("merge", "o/r", "1", "k")) << ::testing::PrintToString(c.flags);
    }
}

TEST(Receipt, HandEditsBreakTheSignatureButExtraMembersDoNot) {
    ReceiptFixture f;
    ASSERT_TRUE(f.issue({"--secret", "k", "--repo", "o/r"}).ok);
    const std::string original = f.file();
    // Each edit starts from the original text, so edits do not add up. The searched text must
    // occur in it, since replace throws when find returns npos.
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string text = original;
        text.replace(text.find(from), from.size(), to);
        f.run.write("gate-receipt.json", text);
        return f.finds("merge", "o/r", "1", "k");
    };
    EXPECT_FALSE(edited("\"actor\":\"verifier\"", "\"actor\":\"me\""));
    // Emptying the repo would turn a bound receipt into one for other repos too, so the binding
    // has to be under the signature.
    EXPECT_FALSE(edited("\"repo\":\"o/r\"", "\"repo\":\"\""));
    EXPECT_FALSE(edited("T13:00:00.000Z", "T23:00:00.000Z"));
    EXPECT_FALSE(edited("\"nonce\":\"", "\"nonce\":\"1"));
    // A member outside the signed fields does not enter the rebuilt payload and so changes
    // nothing.
    EXPECT_TRUE(edited("{\"action\"", "{\"extra\":[1, 2],\"action\""));
    // An upper-case signature is not the signature.
    const auto sig = original.find("\"signature\":\"") + 13;
    std::string upper = original;
    // The signature is 64 hex digits, and the offset of 13 above skips the key, the colon and the
    // opening quote.
    for (std::size_t i = sig; i < sig + 64; ++i)
        upper[i] = static_cast<char>(std::toupper(upper[i]));
    f.run.write("gate-receipt.json", upper);
    EXPECT_FALSE(f.finds("merge", "o/r", "1", "k"));
    for (const char* broken : {"", "[]", "{", "{\"action\":\"merge\"}"}) {
        f.run.write("gate-receipt.json", broken);
        EXPECT_FALSE(f.finds("merge", "o/r", "1", "k")) << broken;
    }
}

TEST(Receipt, IssueUsageAndWriteFailures) {
    ReceiptFixture f;
    for (Strings words :
         {Strings{}, Strings{f.run.path()}, Strings{"", "merge"}, Strings{f.run.path(), ""}}) {
        auto r = loop_gate_issue_receipt_cmd(words);
        EXPECT_FALSE(r.ok) << ::testing::PrintToString(words);
        EXPECT_EQ(field(r.data, "status"), "usage_error");
    }
    // A flag that is the last word is positional: it becomes the action here.
    auto last = loop_gate_issue_receipt_cmd({f.run.path(), "merge", "--actor"});
    EXPECT_TRUE(last.ok);
    auto missing = loop_gate_issue_receipt_cmd({f.run("nope"), "merge"});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(field(missing.data, "status"), "error");
    EXPECT_EQ(missing.message.rfind("receipt issue failed: ", 0), 0u);
    // Issuing does not create a run directory that is not there.
    EXPECT_FALSE(quillmesh::testing::path_exists(f.run("nope")));
    // A later receipt replaces the earlier one, whatever its action.
    ASSERT_TRUE(f.issue({"--secret", "k"}).ok);
    // No --secret is given, yet the receipt is signed with k, which the issue above left in the
    // environment.
    ASSERT_TRUE(loop_gate_issue_receipt_cmd({f.run.path(), "close"}).ok);
    EXPECT_FALSE(f.finds("merge", "o/r", "1", "k"));
    EXPECT_TRUE(f.finds("close", "o/r", "1", "k"));
}

}  // namespace
}  // namespace quillmesh::core::loop
