// The area routes' request checks: the body reader over every member kind, the field
// validators at their limits, the read verbs and the allowlist.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "process_guards.h"
#include "server/routes/loops/loops.h"
#include "server/routes/sub_route.h"
#include "server/routes/workspace/workspace.h"
#include "test_support.h"

namespace quillmesh::server {
namespace {

namespace fs = std::filesystem;

// One member of each kind.
struct Every {
    std::string text;
    bool flag = false;
    std::int32_t number = 0;
    std::vector<std::string> list;
    platform::json::Value object;
};
// The table pairs each key with a pointer into the given object, so it is valid only while that
// object stays alive and in place. A pointer's type selects the rule its value is read by: for
// example &e.number brings in the integer rule.
BodyMembers body_members(Every& e) {
    return {{"text", &e.text},
            {"flag", &e.flag},
            {"number", &e.number},
            {"list", &e.list},
            {"object", &e.object}};
}

// Which message a body gets depends on its first character after outer whitespace. If that is not
// an opening brace, as in "42" or "[1]", this one applies; once a brace has opened the body, any
// later failure gives kInvalid.
const std::string kNotObject = "request body must be a JSON object";
const std::string kInvalid = "invalid JSON body";

TEST(SubBody, WholeBodyStepsAndTheirTwoMessages) {
    struct Case {
        std::string body;
        // The exact message expected with status 400.
        std::string error;  // "" : read
    };
    // Vertical tab and form feed are skipped around the object but refused inside it, while a byte
    // order mark or no-break space counts as content even outside. An empty or blank body reads
    // like "{}". Unknown keys are still parsed in full, so 300 nested arrays under "x" fail the
    // body, and a lone surrogate escape of either half is refused.
    const Case cases[] = {
        {"", ""},
        {" \t\r\n\v\f", ""},
        {"\v{}\f", ""},
        {"{}", ""},
        {"\xEF\xBB\xBF{}", kNotObject},
        {"\xC2\xA0{}", kNotObject},
        {"[]", kNotObject},
        {"[1]", kNotObject},
        {"null", kNotObject},
        {"42", kNotObject},
        {"\"{}\"", kNotObject},
        {"{", kInvalid},
        {"{\"text\":}", kInvalid},
        {"{\"text\":\"a\",}", kInvalid},
        {"{}{}", kInvalid},
        {"{},", kInvalid},
        {"{}}", kInvalid},
        {"{\v\"text\":\"a\"}", kInvalid},
        {"{\f}", kInvalid},
        {"{\"text\":\"\\x\"}", kInvalid},
        {"{\"text\":\"\\u12\"}", kInvalid},
        {"{\"flag\":tru}", kInvalid},
        {"{\"text\":\"\\ude00\"}", kInvalid},
        {"{\"text\":\"\\ud83d\"}", kInvalid},
        {"{\"x\":" + std::string(300, '[') + std::string(300, ']') + "}", kInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto read = decode_sub_body<Every>(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(read.ok()) << read.error().message;
            continue;
        }
        // A fatal assertion here, because the lines below may ask for an error only when the read
        // failed.
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().status, 400);
        EXPECT_EQ(read.error().message, c.error);
    }
}

TEST(SubBody, MemberKindsReadByTheirRules) {
    struct Case {
        std::string body;
        bool ok;
        // Empty by default, so rows that expect a refusal can leave it out.
        std::function<void(const Every&)> check = {};
    };
    // Repeated keys are applied in order and the last one wins: text "a" then "b" ends as "b", and
    // a later null clears what an earlier occurrence stored. Null is accepted for text, list and
    // object, but refused for flag and number. Numbers are judged by value and not by spelling, so
    // 2.0 reads as 2 and 1e2 as 100, while 1.5 fails.
    const Case cases[] = {
        // Text: strings decode; null empties; nested values keep their source text.
        {R"({"text":"a","text":"b"})", true, [](const Every& e) { EXPECT_EQ(e.text, "b"); }},
        {R"({"text":"a","text":null})", true, [](const Every& e) { EXPECT_EQ(e.text, ""); }},
        {R"({"text":[1, 2]})", true, [](const Every& e) { EXPECT_EQ(e.text, "[1, 2]"); }},
        {R"({"text":{ "a" : "\u00e9" }})", true,
         [](const Every& e) { EXPECT_EQ(e.text, R"({ "a" : "\u00e9" })"); }},
        {"{\"text\":\"a\x01\tb\nc\"}", true,
         [](const Every& e) { EXPECT_EQ(e.text, "a\x01\tb\nc"); }},
        {R"({"text":"\ud83d\ude00"})", true,
         [](const Every& e) { EXPECT_EQ(e.text, "\xF0\x9F\x98\x80"); }},
        {R"({"text":1})", false},
        {R"({"text":true})", false},
        // Keys match as written: escapes, case and nesting never reach a member.
        {R"({"t\u0065xt":"a","Text":"b","x":{"text":"c"}})", true,
         [](const Every& e) { EXPECT_EQ(e.text, ""); }},
        // An occurrence that fails fails the body, wherever it stands.
        {R"({"text":1,"text":"a"})", false},
        // Bool: only the two literals.
        {R"({"flag":true,"flag":false})", true, [](const Every& e) { EXPECT_FALSE(e.flag); }},
        {R"({"flag":true})", true, [](const Every& e) { EXPECT_TRUE(e.flag); }},
        {R"({"flag":"true"})", false},
        {R"({"flag":1})", false},
        {R"({"flag":null})", false},
        // Integer: whole numbers, or a string holding a numeral, within 32 bits.
        {R"({"number":"30"})", true, [](const Every& e) { EXPECT_EQ(e.number, 30); }},
        {R"({"number":2.0})", true, [](const Every& e) { EXPECT_EQ(e.number, 2); }},
        {R"({"number":1e2})", true, [](const Every& e) { EXPECT_EQ(e.number, 100); }},
        {R"({"number":-2147483648})", true,
         [](const Every& e) { EXPECT_EQ(e.number, -2147483648); }},
        {R"({"number":2147483648})", false},
        {R"({"number":1.5})", false},
        {R"({"number":null})", false},
        {R"({"number":"x"})", false},
        // List of text.
        {R"({"list":["a","b"]})", true,
         [](const Every& e) {
             // The extra parentheses keep the comma inside the braces from splitting the macro's
             // arguments.
             EXPECT_EQ(e.list, (std::vector<std::string>{"a", "b"}));
         }},
        {R"({"list":["a"],"list":null})", true,
         [](const Every& e) { EXPECT_TRUE(e.list.empty()); }},
        {R"({"list":"a"})", false},
        {R"({"list":["a",1]})", false},
        // Generic object.
        {R"({"object":{"k":[1,{"m":null}]}})", true,
         [](const Every& e) {
             // A fatal failure inside this lambda returns from the lambda alone, so the loop still
             // goes on to the next row.
             ASSERT_TRUE(e.object.is_object());
             EXPECT_EQ(e.object.raw(), R"({"k":[1,{"m":null}]})");
         }},
        {R"({"object":null})", true,
         [](const Every& e) {
             // Null yields an empty object and not a null value, so code that reads the member can
             // treat it as an object either way.
             EXPECT_TRUE(e.object.is_object());
             EXPECT_TRUE(e.object.members.empty());
         }},
        {R"({"object":[]})", false},
        {R"({"object":"{}"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto read = decode_sub_body<Every>(c.body);
        // Stops the test on a mismatch in either direction, so the result is dereferenced below
        // only when it holds a value.
        ASSERT_EQ(read.ok(), c.ok);
        if (!c.ok) {
            // Every refused row opens with a brace, so a member of the wrong kind gives the same
            // message as malformed JSON.
            EXPECT_EQ(read.error().message, kInvalid);
            continue;
        }
        if (c.check) c.check(*read);
    }
}

// field: value -> passes?
struct FieldCase {
    // Held as std::string so that a value can carry a NUL byte; such rows pass an explicit length,
    // since a plain literal would end at the NUL.
    std::string value;
    bool ok;
};

// Runs one validator over its rows. An empty result from check means the value passed; otherwise
// it holds the refusal. The field name must be the one the validator was given, because the
// expected message is built from it: "runner" gives "invalid runner".
void expect_cases(const std::function<SubRouteCheck(std::string_view)>& check,
                  const std::string& field, const std::vector<FieldCase>& cases) {
    for (const auto& c : cases) {
        // Long values are cut to 40 characters to keep the trace readable. The byte count then
        // tells boundary rows apart, such as 128 and 129 letters "a".
        SCOPED_TRACE(field + ": " + c.value.substr(0, 40) + " (" + std::to_string(c.value.size()) +
                     " bytes)");
        auto refused = check(c.value);
        EXPECT_EQ(!refused, c.ok);
        if (refused) {
            EXPECT_EQ(refused->status, 400);
            EXPECT_EQ(refused->message, "invalid " + field);
        }
    }
}

TEST(FieldValidators, TextRulesAtTheirLimits) {
    // Empty passes here and in the tables below, so an omitted field is not an error. Dots are
    // allowed inside an identifier, but not in front or doubled.
    expect_cases([](auto v) { return check_ident("runner", v); }, "runner",
                 {{"", true},
                  {std::string(128, 'a'), true},
                  {std::string(129, 'a'), false},
                  {"gpt-4.1_mini", true},
                  {"a..b", false},
                  {".a", false},
                  {"-a", false},
                  {"a/b", false},
                  {"a b", false},
                  {"caf\xC3\xA9", false}});
    // Slashes may separate parts of a ref but may not lead it, and a leading dash is refused as
    // well.
    expect_cases([](auto v) { return check_git_ref("branch", v); }, "branch",
                 {{"", true},
                  {"feature/my-fix", true},
                  {std::string(200, 'b'), true},
                  {std::string(201, 'b'), false},
                  {"/main", false},
                  {"-main", false},
                  {"a..b", false},
                  {"a b", false}});
    // The limit is the caller's argument and is inclusive: 65536 bytes pass and 65537 do not. Line
    // breaks and tabs are accepted, a NUL byte is not.
    expect_cases([](auto v) { return check_text("request", v, 65536); }, "request",
                 {{"", true},
                  {std::string(65536, 'r'), true},
                  {std::string(65537, 'r'), false},
                  {"two\nlines\r\n\ttab", true},
                  {std::string("nul\0byte", 8), false}});
    // At most one slash, with a non-empty part on both sides of it.
    expect_cases([](auto v) { return check_slug("arg", v); }, "arg",
                 {{"", true},
                  {"owner/repo", true},
                  {"repo", true},
                  {"a/b/c", false},
                  {"/repo", false},
                  {"owner/", false},
                  {"a//b", false},
                  {"../x", false},
                  {"a b/c", false}});
    // A relative path is judged by its text alone, which is why "does/not/exist" passes. Absolute
    // paths are also looked up on disk, as the next test shows.
    expect_cases([](auto v) { return check_path_ref("pack", v); }, "pack",
                 {{"", true},
                  {"packs/team.yaml", true},
                  {"does/not/exist", true},
                  {std::string(1024, 'p'), true},
                  {std::string(1025, 'p'), false},
                  {"~/pack", false},
                  {"-pack", false},
                  {"a\\b", false},
                  {"a%2e", false},
                  {"a/../b", false},
                  {std::string("a\0b", 3), false}});
    // This predicate returns a plain yes or no, so the lambda turns it into the result
    // expect_cases reads: empty for a pass, bad_field for a refusal. A sign is accepted when
    // digits follow and the value is not negative, so "-0" passes and "-1" fails.
    expect_cases([](auto v) { return is_history_count(v) ? SubRouteCheck{} : bad_field("arg"); },
                 "arg",
                 {{"", true},
                  {"12", true},
                  {"+12", true},
                  {"007", true},
                  {"-0", true},
                  {"999999", true},
                  {"-1", false},
                  {"1.5", false},
                  {"12a", false},
                  {"+", false},
                  {"-", false},
                  {"1234567", false}});
    expect_cases([](auto v) { return is_loop_model(v) ? SubRouteCheck{} : bad_field("model"); },
                 "model",
                 {{"", true},
                  {"org/model-1.5:latest@v2+x", true},
                  {std::string(200, 'm'), true},
                  {std::string(201, 'm'), false},
                  {"-m", false},
                  {"a..b", false},
                  {"a b", false}});
    // The text is screened but not parsed as a schedule: 128 asterisks pass. A space may separate
    // fields, a tab may not.
    expect_cases([](auto v) { return is_loop_cron(v) ? SubRouteCheck{} : bad_field("cron"); },
                 "cron",
                 {{"", true},
                  {"*/5 0 * * 1", true},
                  {"@daily", true},
                  {std::string(128, '*'), true},
                  {std::string(129, '*'), false},
                  {"0 0 * * *; rm", false},
                  {"0\t0", false},
                  {"$(x)", false}});
}

TEST(FieldValidators, AbsolutePathsMustExistUnderTheAllowedRoots) {
    testing::TempDir t;
    testing::EnvGuard env;
    // Set before the first check so that the lookups below run with t as the temporary directory.
    env.set("TMPDIR", t.path());
    testing::make_dirs(t("packs"));
    std::string outside = "/var/tmp/qm-area-XXXXXX";
    // mkdtemp replaces the trailing X characters in the string's own buffer, so afterwards outside
    // holds the name of a directory that exists. The refusal below therefore comes from its
    // location and not from its absence.
    ASSERT_TRUE(::mkdtemp(outside.data()));

    EXPECT_FALSE(check_path_ref("pack", t("packs")));
    // A missing path under an allowed root gives 404 and names the path, whereas an existing path
    // outside the roots gives 403 without repeating it.
    auto missing = check_path_ref("pack", t("nope"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->message, "pack not found: " + t("nope"));
    auto foreign = check_path_ref("pack", outside);
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
    EXPECT_EQ(foreign->message, "pack outside allowed roots");
    // The TempDir does not cover this directory, so it is removed by hand.
    fs::remove_all(outside);
}

TEST(AreaConvention, ReadVerbsAndAllowlist) {
    // Spelling out std::pair in the first row fixes the element type, which lets the other rows be
    // bare braces.
    for (auto [area, verb] : {std::pair{"skills", "list"},
                              {"mcp", "health"},
                              {"mcp", "doctor"},
                              {"plugin", "list"},
                              {"workspace", "info"},
                              {"memory", "get"},
                              {"memory", "inject"},
                              {"project", "info"}})
        EXPECT_TRUE(is_read_subcommand(area, verb)) << area << " " << verb;
    // The area and the verb decide together: "list" is a read verb for skills but not for loops or
    // swarms. Matching is case-sensitive.
    for (auto [area, verb] : {std::pair{"skills", "sync"},
                              {"loops", "list"},
                              {"dc", "status"},
                              {"swarms", "list"},
                              {"memory", "add"},
                              {"skills", "LIST"}})
        EXPECT_FALSE(is_read_subcommand(area, verb)) << area << " " << verb;

    // An empty result means the subcommand is allowed for that area.
    EXPECT_FALSE(check_sub("loops", "ls"));
    EXPECT_FALSE(check_sub("swarms", "prune"));
    auto run = check_sub("loops", "run");
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 404);
    EXPECT_EQ(run->message, "unknown loops subcommand: run");
    // Names must match exactly, with no case folding or trimming, and an area that is not known
    // refuses even a common verb.
    EXPECT_TRUE(check_sub("skills", "LIST"));
    EXPECT_TRUE(check_sub("skills", " list"));
    EXPECT_TRUE(check_sub("nowhere", "list"));
}

// A message containing "not found" in lower case gives 404; anything else, including "Not Found"
// and an empty message, gives 400.
TEST(AreaConvention, WorkCatalogErrorPicksItsStatusFromTheMessage) {
    const std::pair<std::string, int> cases[] = {{"run not found", 404},
                                                 {"loop not found: x", 404},
                                                 {"invalid run_id", 400},
                                                 {"Not Found", 400},
                                                 {"", 400}};
    for (const auto& [message, status] : cases) {
        // A fresh context for each row, so that the status and body checked below come from this
        // call alone.
        Ctx ctx;
        work_catalog_error(ctx, message);
        EXPECT_EQ(ctx.status, status) << message;
        EXPECT_EQ(ctx.content_type, "application/json");
        // Plain concatenation matches the reply because none of these messages has a character
        // that JSON would escape.
        EXPECT_EQ(ctx.response_body, "{\"ok\":false,\"error\":\"" + message + "\"}");
    }
}

}  // namespace
}  // namespace quillmesh::server
