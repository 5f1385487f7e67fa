/*
 * Checks an install receipt on its way from a struct to one line of JSON, back through the parser,
 * and out of a receipt directory. The rendering tests start from one shared sample, while the
 * parser tests use handwritten JSON to reach forms the renderer does not produce. Config patches
 * travel as raw JSON text inside the struct, so several tests pin down where that text is spliced
 * in and how it is cut out again. The last tests use real files, directories and FIFOs to check
 * digests, path refusal and the size cap.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base/file_read.h"
#include "core/install/receipt.h"
#include "platform/crypto/sha256.h"
#include "test_support.h"

namespace qi = quillmesh::core::install;
using quillmesh::testing::TempDir;

namespace {

// Holds one artifact of each ownership, so both words are rendered. The list of created
// directories is left unset, and the rendered text then has no member for it.
qi::InstallReceipt sample() {
    qi::InstallReceipt r;
    r.schema_version = 1;
    r.product = "quillmesh-profiles";
    r.target = "cursor";
    r.scope = "user-home";
    r.version = "1.43.0";
    r.installed_at = "2026-01-02T03:04:05.006Z";
    r.source_digest = "abcdefabcdef";
    r.artifacts = {{"/home/u/.cursor/rules/a.mdc", "0123456789abcdef", "created"},
                   {"/home/u/.config/opencode/opencode.json", "fedcba9876543210", "merged"}};
    r.config_patches_json = "[]";
    return r;
}

}  // namespace

// The whole string is compared, so a change in key order, spacing or the final newline fails here.
// The secrets member is written as an empty list although the sample sets nothing for it.
TEST(ReceiptText, CompactLineWithKeysInOrderAndPatchesBeforeSecrets) {
    EXPECT_EQ(
        qi::render_receipt_text(sample()),
        "{\"schemaVersion\":1,\"product\":\"quillmesh-profiles\",\"target\":\"cursor\","
        "\"scope\":\"user-home\",\"version\":\"1.43.0\",\"installedAt\":\"2026-01-02T03:04:05."
        "006Z\","
        "\"sourceDigest\":\"abcdefabcdef\",\"artifacts\":[{\"path\":\"/home/u/.cursor/rules/"
        "a.mdc\","
        "\"digest\":\"0123456789abcdef\",\"ownership\":\"created\"},{\"path\":"
        "\"/home/u/.config/opencode/opencode.json\",\"digest\":\"fedcba9876543210\",\"ownership\":"
        "\"merged\"}],\"configPatches\":[],\"secrets\":[]}\n");
}

// The word "secrets" appears as the version and, in quotes, inside a path, both ahead of the real
// member. Splicing the patches in at the first match would put them in the wrong place.
TEST(ReceiptText, PatchesLandBeforeTheRealSecretsMemberWhateverOtherValuesHold) {
    auto r = sample();
    r.version = "secrets";
    r.artifacts = {{"/home/u/\"secrets\"", "0123456789abcdef", "created"}};
    r.config_patches_json = "[{\"op\":\"add\"}]";
    std::string text = qi::render_receipt_text(r);
    const std::string tail = ",\"configPatches\":[{\"op\":\"add\"}],\"secrets\":[]}\n";
    // The sizes are unsigned, so with a text shorter than the tail the subtraction below would
    // wrap and substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The first and last match being the same position means the name was written exactly once.
    EXPECT_EQ(text.find("configPatches"), text.rfind("configPatches"));
    auto back = qi::parse_install_receipt(text);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(back->version, "secrets");
    EXPECT_EQ(back->config_patches_json, "[{\"op\":\"add\"}]");
}

TEST(ReceiptText, EscapesNonAsciiAndBackslashes) {
    auto r = sample();
    r.artifacts = {{"C:\\Users\\zoë\\😀", "0123456789abcdef", "created"}};
    std::string text = qi::render_receipt_text(r);
    // The letter ë is U+00EB and takes one escape. The emoji is U+1F600, beyond 16 bits, so it
    // becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which splits into d83d and de00.
    EXPECT_NE(text.find("\"C:\\\\Users\\\\zo\\u00eb\\\\\\ud83d\\ude00\""), std::string::npos)
        << text;
    // The loop variable is unsigned because a plain char may be signed, and then bytes from 0x80
    // up would be negative and pass.
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    // Control characters below 0x20 are escaped, with the short forms for backspace and form feed,
    // whereas 0x7f goes out as it is.
    r.artifacts = {{"/x\x01\x1f\x7f/\b\f", "0123456789abcdef", "created"}};
    EXPECT_NE(qi::render_receipt_text(r).find("\"/x\\u0001\\u001f\x7f/\\b\\f\""), std::string::npos)
        << qi::render_receipt_text(r);
    EXPECT_EQ(text.find('\n'), text.size() - 1);
}

// Rendering the parsed receipt again and comparing the texts covers every rendered field at once,
// including the order of artifacts and a path with a tab and a non-ASCII letter.
TEST(ReceiptText, RoundTripsByteForByte) {
    auto r = sample();
    r.artifacts.push_back({"/home/u/naïve\tname", "missing", "created"});
    std::string text = qi::render_receipt_text(r);
    auto back = qi::parse_install_receipt(text);
    ASSERT_TRUE(back.ok()) << back.message();
    EXPECT_EQ(qi::render_receipt_text(*back), text);
}

TEST(ReceiptParse, Errors) {
    struct Case {
        std::string text;
        // Decode failures go on with a position and a reason, so only the start of the message is
        // compared.
        std::string want_prefix;
    } cases[] = {
        {" \n\t ", "empty receipt JSON"},
        {"[1]", "receipt decode failed: "},
        {"{\"product\":\"p\",\"target\":\"t\",\"schemaVersion\":2}",
         "unsupported receipt schemaVersion 2 (expected 1)"},
        {"{\"product\":null,\"target\":\"t\"}", "receipt missing required product/target"},
        {"{\"product\":\"p\",\"target\":\"t\",\"secrets\":[\"x\"]}",
         "receipt must not contain secrets"},
        {"{\"product\":\"p\",\"target\":\"t\",\"artifacts\":[{\"path\":\"/"
         "a\",\"ownership\":\"Created\"}]}",
         "artifact ownership must be 'created' or 'merged' (got 'Created')"},
        {"{\"product\":\"p\",\"target\":\"t\",\"artifacts\":[{}]}",
         "artifact path must not be empty"},
        {"{\"product\":\"p\",\"target\":\"t\",\"artifacts\":[{\"path\":\"\"},{\"path\":\"/x\","
         "\"ownership\":\"bad\"}]}",
         "artifact path must not be empty"},
        {"{\"product\":\"p\",\"target\":\"t\",\"artifacts\":[{\"path\":\"a\\\\..\\\\b\","
         "\"ownership\":"
         "\"created\"}]}",
         "artifact path refused (path escape): a\\..\\b"},
        {"{\"product\":\"p\",\"target\":\"t\",\"artifacts\":[{\"path\":\"/a\",\"digest\":5}]}",
         "receipt decode failed: "},
        {"{\"product\":\"p\",\"target\":\"t\",\"artifacts\":[\"x\"]}", "receipt decode failed: "},
        {"{\"product\":\"p\",\"target\":\"t\",\"artifacts\":{}}", "receipt decode failed: "},
        {"{\"product\":\"p\",\"target\":\"t\"", "receipt decode failed: "},
    };
    // Artifacts are checked in order and the first fault is reported: with an empty path followed
    // by a bad ownership, the message is about the path. The escape case decodes to a\..\b, which
    // shows that backslashes separate path parts too.
    for (const auto& c : cases) {
        auto r = qi::parse_install_receipt(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.message().substr(0, c.want_prefix.size()), c.want_prefix) << c.text;
    }
    auto located = qi::parse_install_receipt(
        "{\"product\":\"p\",\n\"target\":\"t\",\"artifacts\":[{\"path\":true}]}");
    EXPECT_EQ(
        located.message().rfind(
            "receipt decode failed: \n2:35: Invalid json: Data: Expected string, but got boolean\n",
            0),
        0u)
        << located.message();
    auto wrong = qi::parse_install_receipt("[1]");
    EXPECT_NE(wrong.message().find("Expected object, but got array"), std::string::npos);
}

TEST(ReceiptParse, MinimalAndLenientForms) {
    // A version of -5 is accepted and read as 1, unlike the 2 refused above. Absent members take
    // defaults: the scope becomes "project" and the patches an empty list.
    auto r = qi::parse_install_receipt("{\"product\":\"p\",\"target\":\"t\",\"schemaVersion\":-5}");
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->schema_version, 1);
    EXPECT_EQ(r->scope, "project");
    EXPECT_EQ(r->config_patches_json, "[]");
    EXPECT_TRUE(r->artifacts.empty());

    // An array where text is expected is kept as its JSON text, and a null secrets member counts
    // as holding none.
    auto arr = qi::parse_install_receipt("{\"product\":[\"a\"],\"target\":\"t\",\"secrets\":null}");
    ASSERT_TRUE(arr.ok()) << arr.message();
    EXPECT_EQ(arr->product, "[\"a\"]");

    auto art = qi::parse_install_receipt(
        "{\"product\":\"p\",\"target\":\"t\",\"artifacts\":[{\"path\":{\"k\": 1},\"digest\":null,"
        "\"Path\":\"x\",\"ownership\":\"merged\",\"extra\":[1]}]}");
    ASSERT_TRUE(art.ok()) << art.message();
    // An object is likewise kept as written, down to the space after its colon. The member "Path"
    // does not replace it, because names are matched by case, and unknown members are ignored.
    EXPECT_EQ(art->artifacts[0].path, "{\"k\": 1}");
    EXPECT_EQ(art->artifacts[0].digest, "");

    // Names are compared decoded, and a repeated member's last value wins.
    auto named = qi::parse_install_receipt(
        "{\"pro\\u0064uct\":\"p\",\"target\":\"t\",\"artifacts\":[{\"path\":\"/old\"}],"
        "\"artifacts\":[{\"p\\u0061th\":\"/a\\tb\",\"ownership\":\"created\"},"
        "{\"path\":\"/c\",\"ownership\":\"merged\",\"path\":\"/d\"}],"
        "\"createdDirs\":[\"/x\",1,\"\",\"/y/../z\",\"/w\"],\"schemaVersion\":\"1\"}");
    ASSERT_TRUE(named.ok()) << named.message();
    EXPECT_EQ(named->product, "p");
    ASSERT_EQ(named->artifacts.size(), 2u);
    EXPECT_EQ(named->artifacts[0].path, "/a\tb");
    EXPECT_EQ(named->artifacts[1].path, "/d");
    // Entries that are not strings, are empty or contain a ".." part are dropped one by one
    // without refusing the receipt, so two of the five remain.
    EXPECT_EQ(named->created_dirs, (std::vector<std::string>{"/x", "/w"}));
}

// The patches are taken as a slice of the source text, ending where the bracket depth returns to
// zero, so inner spacing survives. In [["]"],2] the depth goes 1, 2, then 1 at the quoted bracket
// and 0 at the next, and the slice ends there.
TEST(ReceiptParse, ConfigPatchesAreCutFromTheText) {
    struct Case {
        std::string member;
        std::string want;
    } cases[] = {
        {"", "[]"},
        {",\"configPatches\":{\"a\":1}", "[]"},
        {",\"configPatches\" : [ [1, 2], [3] ]", "[ [1, 2], [3] ]"},
        // Brackets inside strings count like any others.
        {",\"configPatches\":[[\"]\"],2]", "[[\"]\"]"},
    };
    for (const auto& c : cases) {
        auto r = qi::parse_install_receipt("{\"product\":\"p\",\"target\":\"t\"" + c.member + "}");
        ASSERT_TRUE(r.ok()) << c.member << r.message();
        EXPECT_EQ(r->config_patches_json, c.want) << c.member;
    }
    // Brackets inside strings count, so this one never balances.
    auto unbalanced =
        qi::parse_install_receipt("{\"product\":\"p\",\"target\":\"t\",\"configPatches\":[\"[\"]}");
    ASSERT_TRUE(unbalanced.ok());
    EXPECT_EQ(unbalanced->config_patches_json, "[]");
    // The first occurrence is a value with no colon after it.
    auto value_first = qi::parse_install_receipt(
        "{\"product\":\"configPatches\",\"target\":\"t\",\"configPatches\":[1]}");
    // The search settles on the first occurrence of the name, here the product's value, and does
    // not go on to the real member, so the patches read as empty.
    ASSERT_TRUE(value_first.ok());
    EXPECT_EQ(value_first->config_patches_json, "[]");
}

// A ".." counts only as a whole part between separators, so "..." and "..b" pass. A NUL byte is
// refused as well; that string is built with an explicit length because the literal alone would
// end at the NUL.
TEST(ReceiptHelpers, PathEscapes) {
    struct Case {
        std::string path;
        bool escapes;
    } cases[] = {
        {"", false},         {"/abs/path", false},
        {"C:\\x\\y", false}, {"a/.../b", false},
        {"a/../b", true},    {"a\\..\\b", true},
        {"..", true},        {std::string("a\0b", 3), true},
        {"a/..b/c", false},
    };
    for (const auto& c : cases) EXPECT_EQ(qi::receipt_path_escapes(c.path), c.escapes) << c.path;
}

TEST(ReceiptHelpers, ArtifactDigestAndLoading) {
    TempDir t;
    EXPECT_EQ(qi::receipt_artifact_digest(t.path()), "missing");
    EXPECT_EQ(qi::receipt_artifact_digest(t("nope")), "missing");
    // An empty file still has a digest, which keeps it distinct from one that is absent.
    EXPECT_EQ(qi::receipt_artifact_digest(t.write("empty", "")), "e3b0c44298fc1c14");

    EXPECT_FALSE(qi::load_install_receipt("cursor", "quillmesh-profiles", t.path()).has_value());
    quillmesh::testing::make_dirs(t("cursor-quillmesh-profiles.json"));
    EXPECT_FALSE(qi::load_install_receipt("cursor", "quillmesh-profiles", t.path()).has_value());
    t.write("pi-quillmesh-profiles.json", "{not json");
    EXPECT_FALSE(qi::load_install_receipt("pi", "quillmesh-profiles", t.path()).has_value());
    // The sample's target is cursor, yet it loads under the windsurf name: the file is found by
    // name and the target inside is not compared.
    t.write("windsurf-quillmesh-profiles.json", qi::render_receipt_text(sample()));
    auto ok = qi::load_install_receipt("windsurf", "quillmesh-profiles", t.path());
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->artifacts.size(), 2u);
}

TEST(ReceiptHelpers, DigestStreamsRegularFilesAndRefusesTheRest) {
    TempDir t;
    // Several read chunks, so the pieces must add up to the digest of the whole.
    const std::string big(300 * 1024 + 7, 'q');
    EXPECT_EQ(qi::receipt_artifact_digest(t.write("big", big)),
              quillmesh::platform::crypto::sha256_hex(big).substr(0, 16));
    // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so
    // anything but a regular file must be turned away before it is read.
    ASSERT_EQ(::mkfifo(t("fifo").c_str(), 0600), 0);
    EXPECT_EQ(qi::receipt_artifact_digest(t("fifo")), "missing");  // returns, never blocks
    EXPECT_EQ(qi::receipt_artifact_digest("/dev/zero"), "missing");
}

TEST(ReceiptHelpers, ReceiptFilesAreReadWithASmallCap) {
    TempDir t;
    std::string text = qi::render_receipt_text(sample());
    // The padding goes between the closing brace and the final newline, where JSON allows spaces.
    // The text stays valid, so its size is the only ground for refusing it.
    text.insert(text.size() - 1, std::string(qi::kMaxReceiptBytes, ' '));
    t.write("pi-quillmesh-profiles.json", text);
    EXPECT_FALSE(quillmesh::core::base::read_text_file(t("pi-quillmesh-profiles.json"),
                                                       {.max_bytes = qi::kMaxReceiptBytes}));
    EXPECT_FALSE(qi::load_install_receipt("pi", "quillmesh-profiles", t.path()).has_value());
    ASSERT_EQ(::mkfifo(t("cursor-quillmesh-profiles.json").c_str(), 0600), 0);
    EXPECT_FALSE(quillmesh::core::base::read_text_file(t("cursor-quillmesh-profiles.json"),
                                                       {.max_bytes = qi::kMaxReceiptBytes}));
}
