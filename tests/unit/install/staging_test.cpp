/*
 * Checks how an install decides what to do with each destination before anything is written. JSON
 * files are merged member by member, with the user's values winning, and other existing files are
 * kept unless force is given. Staging turns one source and destination pair into a decision word
 * and, when something is to be written, an entry in the transaction, whose commit later does the
 * writing. The probe at the end classifies destinations from cached directory listings.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/install/staging.h"
#include "test_support.h"

namespace qi = quillmesh::core::install;
using quillmesh::testing::read_file;
using quillmesh::testing::TempDir;

namespace {

qi::JsonValue object(const std::string& text) {
    auto v = quillmesh::core::base::parse_json(text);
    EXPECT_TRUE(v.ok()) << v.message();
    return *v;
}

// The receipts go below the test's own temporary directory. A new transaction starts with nothing
// staged, so callers can count what one mapping added.
qi::InstallTransaction open_tx(const TempDir& t) {
    qi::InstallTransactionOptions o;
    o.receipt_dir = t("receipts");
    o.version = "9.9.9";
    o.source_digest = "x";
    return qi::new_install_transaction("cursor", o);
}

}  // namespace

// The user's k stays true against the packaged false, and only the absent n and c are added. The
// top level comes out in the order a, b, c although the user's text had b first.
TEST(JsonMerge, AddsOnlyMissingMembersAndSortsTopLevel) {
    auto m = qi::merge_json_objects_nondestructive(
        object(R"({"b":"x","a":{"k":true}})"), object(R"({"a":{"k":false,"n":"y"},"c":["z"]})"));
    EXPECT_TRUE(m.changed);
    EXPECT_EQ(qi::render_merged_json(m.merged),
              "{\"a\":{\"k\":true,\"n\":\"y\"},\"b\":\"x\",\"c\":[\"z\"]}\n");
}

TEST(JsonMerge, KeepsNumbersAsWrittenAndTextUnescaped) {
    auto m = qi::merge_json_objects_nondestructive(
        object(R"({"big":12345678901234567890123,"f":1.50,"e":1E+2,"name":"zoë"})"),
        object(R"({"extra":0.1000000000000000055511151231257827})"));
    ASSERT_TRUE(m.changed);
    EXPECT_EQ(qi::render_merged_json(m.merged),
              "{\"big\":12345678901234567890123,\"e\":1E+2,\"extra\":0."
              "1000000000000000055511151231257827,"
              "\"f\":1.50,\"name\":\"zoë\"}\n");
}

// A string facing an object is left alone, and arrays are not joined or extended. With nothing
// else to add, the merge reports no change.
TEST(JsonMerge, DifferentKindsAndArraysAreNotTouched) {
    auto m = qi::merge_json_objects_nondestructive(object(R"({"a":"str","l":[1]})"),
                                                   object(R"({"a":{"k":1},"l":[2,3]})"));
    EXPECT_FALSE(m.changed);
}

TEST(Staging, Decisions) {
    TempDir t;
    const std::string src_text = "packaged\n";
    const std::string src = t.write("src/file.md", src_text);
    const std::string json_src = t.write("src/conf.json", R"({"a":1,"b":{"c":2}})");
    struct Case {
        const char* name;
        std::string source;
        std::string existing;  // "" = no file
        bool force;
        std::string want;
        std::string staged_ownership;  // "" = nothing staged
    } cases[] = {
        {"missing.md", src, "", false, "created", "created"},
        {"same.md", src, src_text, false, "skip_identical", ""},
        {"user.md", src, "mine\n", false, "skip_preserve", ""},
        {"forced.md", src, "mine\n", true, "created", "created"},
        {"merge.json", json_src, R"({"b":{"x":0}})", false, "merged", "merged"},
        {"complete.json", json_src, "{\n  \"b\": {\"c\": 9},\n  \"a\": 7\n}", false,
         "skip_identical", ""},
        {"broken.json", json_src, "{oops", false, "skip_preserve", ""},
        {"array.json", json_src, "[]", false, "skip_preserve", ""},
        {"empty.json", json_src, " ", false, "skip_preserve", ""},
        {"forced.json", json_src, R"({"b":1})", true, "created", "created"},
        {"upper.JSON", json_src, R"({"b":1})", false, "skip_preserve", ""},
    };
    // In complete.json the user has each packaged member with other values, so there is nothing to
    // add and the result is skip_identical though the bytes differ. Text that does not parse to an
    // object is preserved, and so is upper.JSON, since the extension is matched by case.
    for (const auto& c : cases) {
        auto tx = open_tx(t);
        std::string dest = t(std::string("home/") + c.name);
        // An empty string stands for no file at all, which is why the blank-file case holds a
        // single space.
        if (!c.existing.empty()) t.write(std::string("home/") + c.name, c.existing);
        auto got = qi::stage_install_mapping(tx, {c.source, dest}, c.force);
        ASSERT_TRUE(got.ok()) << c.name << got.message();
        EXPECT_EQ(*got, c.want) << c.name;
        if (c.staged_ownership.empty()) {
            // A skip must leave the transaction empty, or commit would still write over the file
            // the decision promised to keep.
            EXPECT_TRUE(tx.staged.empty()) << c.name;
        } else {
            ASSERT_EQ(tx.staged.size(), 1u) << c.name;
            EXPECT_EQ(tx.staged[0].ownership, c.staged_ownership) << c.name;
        }
    }
    auto tx = open_tx(t);
    t.write("home/m2.json", R"({"b":{"x":0},"z":true})");
    ASSERT_TRUE(qi::stage_install_mapping(tx, {json_src, t("home/m2.json")}, false).ok());
    // Only the top level is sorted. Inside b the user's x keeps its place and the packaged c is
    // added after it.
    EXPECT_EQ(tx.staged[0].content, "{\"a\":1,\"b\":{\"x\":0,\"c\":2},\"z\":true}\n");
}

TEST(Staging, SymbolicLinkDestinationStaysTheUsers) {
    TempDir t;
    std::string src = t.write("src/rule.md", "packaged\n");
    std::string target = t.write("dotfiles/rule.md", "the user's own\n");
    quillmesh::testing::make_dirs(t("home"));
    ASSERT_EQ(::symlink(target.c_str(), t("home/rule.md").c_str()), 0);
    // Force replaces an ordinary file the user changed, but not a symbolic link, so both settings
    // must give the same answer.
    for (bool force : {false, true}) {
        auto tx = open_tx(t);
        auto got = qi::stage_install_mapping(tx, {src, t("home/rule.md")}, force);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(*got, "skip_preserve");
        EXPECT_TRUE(tx.staged.empty());
    }
    // Even a write staged before the link appeared leaves the link in place.
    auto tx = open_tx(t);
    // Staging directly with force set goes round the decision made by stage_install_mapping, so
    // commit itself has to notice the link.
    tx.force = true;
    ASSERT_TRUE(tx.stage_write(t("home/rule.md"), "packaged\n").ok());
    auto done = tx.commit();
    ASSERT_TRUE(done.ok()) << done.message();
    EXPECT_EQ(*done, "");
    EXPECT_EQ(read_file(target), "the user's own\n");
}

TEST(Staging, Errors) {
    TempDir t;
    auto tx = open_tx(t);
    auto missing = qi::stage_install_mapping(tx, {t("nope.md"), t("home/x.md")}, false);
    ASSERT_FALSE(missing.ok());
    // The system's own reason follows the path, so only the start of the message is fixed.
    EXPECT_EQ(missing.message().rfind("read source failed: " + t("nope.md") + ": ", 0), 0u);

    std::string src = t.write("src/a.md", "a");
    auto escape = qi::stage_install_mapping(tx, {src, t("home/../x.md")}, false);
    ASSERT_FALSE(escape.ok());
    EXPECT_EQ(escape.message(), "artifact path refused (path escape): " + t("home/../x.md"));

    // The flag is set by hand to put the transaction in its finished state without a commit;
    // staging must then be refused even for a good source.
    tx.finished = true;
    auto done = qi::stage_install_mapping(tx, {src, t("home/y.md")}, false);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.message(), "install transaction already finished");
}

// One probe answers for a whole plan from directory listings; each answer must match what a
// look at the path itself says, links included and below missing directories.
TEST(DestinationProbe, TellsEachKindAsALookWould) {
    TempDir t;
    t.write("home/.tool/rules/a.md", "a");
    t.write("home/.tool/target.md", "t");
    ASSERT_EQ(::symlink(t("home/.tool/target.md").c_str(), t("home/.tool/rules/link.md").c_str()),
              0);
    // This link's target does not exist. It must still count as a link, because following it would
    // report the place as missing and free to write.
    ASSERT_EQ(::symlink(t("home/nowhere").c_str(), t("home/.tool/rules/dangling.md").c_str()), 0);
    using K = qi::DestinationKind;
    const std::vector<std::pair<std::string, K>> cases = {
        {"home/.tool/rules/a.md", K::file},        {"home/.tool/rules/link.md", K::link},
        {"home/.tool/rules/dangling.md", K::link}, {"home/.tool/rules", K::directory},
        {"home/.tool/rules/new.md", K::missing},   {"home/.gone/deep/er/x.md", K::missing},
        {"home/.gone/deep/y.md", K::missing},      {"home/.tool/target.md/under.md", K::missing},
    };
    // One probe serves all the cases, so later answers may come from listings made for earlier
    // ones. A path below a regular file, such as target.md/under.md, counts as missing.
    qi::DestinationProbe probe;
    for (const auto& [rel, want] : cases) EXPECT_EQ(probe.kind(t(rel)), want) << rel;
    // A file made after its directory was listed is not seen: a plan looks once.
    t.write("home/.tool/rules/late.md", "l");
    EXPECT_EQ(probe.kind(t("home/.tool/rules/late.md")), K::missing);
    // A new probe holds no earlier listing, so it sees the late file.
    EXPECT_EQ(qi::DestinationProbe().kind(t("home/.tool/rules/late.md")), K::file);
}
