/*
 * Tests the rules for a person document and the single-line form in which it is encoded. Small
 * builders produce JSON text from one minimal valid document, so that a case differs from it only
 * in the member under test. The validator turns such text into a parsed document or a message, and
 * the encoder takes that parsed document. Two tables cover refused texts with their exact messages
 * and accepted texts at the limits, and a separate test covers the id and reference syntax behind
 * many of those messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/people/people.h"

namespace people = quillmesh::core::people;

namespace {

// The six required members without the outer braces, so that the builders below can add to them or
// replace one.
const std::string kBase =
    R"("spec":"quillmesh/person@1","id":"reviewer-name","name":"Reviewer Name",)"
    R"("role":"reviewer","goal":"Review code changes with care.","archived":false)";

// Appends extra members after the required ones. Naming a member that the base already has
// produces a duplicate key, which one of the cases relies on.
std::string doc(const std::string& extra = "") {
    return "{" + kBase + (extra.empty() ? "" : "," + extra) + "}";
}
// The minimal document with one of its members replaced ("" drops it).
std::string with(const std::string& from, const std::string& to) {
    // Works on a copy, as every case starts from the same base.
    std::string members = kBase;
    size_t at = members.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    members.replace(at, from.size(), to);
    // Dropping a member leaves a stray comma at either end or a double one inside.
    if (size_t dd = members.find(",,"); dd != std::string::npos) members.erase(dd, 1);
    // For example, dropping spec removes its comma too, while dropping archived takes the comma
    // before it; these lines tidy up when a case leaves one behind.
    if (!members.empty() && members.front() == ',') members.erase(0, 1);
    if (!members.empty() && members.back() == ',') members.pop_back();
    return "{" + members + "}";
}
// Nests the given members in an import_source object on top of a valid person, so that only the
// nested object can be at fault.
std::string import_source(const std::string& members) {
    return doc(R"("import_source":{)" + members + "}");
}
// The four flags with values the validator accepts: review on and the rest off. Cases about other
// import members append these so that the flags are not what gets refused.
const std::string kFlags =
    R"("review_required":true,"auto_spawn":false,"auto_install":false,"live_sync":false)";
// Makes n distinct references s0, s1 and so on, so the number of entries is tested without
// tripping the duplicate rule.
std::string list_of(int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
    return out + "]";
}
// Inserts spaces before the last character, the closing brace, so the JSON stays valid and only
// its size changes. The requested size must not be below the current one, since the unsigned
// subtraction would wrap.
std::string padded_to(std::string text, size_t size) {
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
}

// Each text has one fault, or several where the order of checks is the point. The message has to
// match exactly, so rewording one in the validator means changing it here as well.
TEST(PersonValidator, RefusesEachFaultWithItsMessage) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Some cases fix which rule speaks first. A spec of 65 letters is reported for its length and
    // not as unsupported. The number 1e400 is too large for a double, yet it counts as out of
    // range and not as broken JSON. An accent needs a hash sign and six hex digits: 1234567 has
    // the right length but no hash sign, and #12345g has a letter outside the hex range. Tokens
    // must be whole, so 1.5 is out of range.
    const Case cases[] = {
        {"", "person document has invalid size"},
        {padded_to(doc(), 65537), "person document has invalid size"},
        {"[]", "person document is not valid JSON"},
        {"\"text\"", "person document is not valid JSON"},
        {"12", "person document is not valid JSON"},
        {"false", "person document is not valid JSON"},
        {"null", "person document is not valid JSON"},
        {"{\"spec\":", "person document is not valid JSON"},
        // Two readers must never see two different archived values.
        {doc(R"("archived":true)"), "person document is not valid JSON"},
        {doc(R"("avatar":{"accent":"#000000","accent":"#ffffff"})"),
         "person document is not valid JSON"},
        // The member test comes before the required members.
        {R"({"email":"a@b.c"})", "person contains an unsupported field"},
        {doc(R"("email":"a@b.c")"), "person contains an unsupported field"},
        {with(R"("spec":"quillmesh/person@1",)", ""), "spec is required"},
        {with("quillmesh/person@1", "quillmesh/person@2"), "unsupported person spec"},
        {with(R"("quillmesh/person@1")", '"' + std::string(65, 's') + '"'),
         "spec has invalid length"},
        {with(R"("quillmesh/person@1")", "1"), "spec must be text"},
        {with(R"("reviewer-name")", R"("Reviewer")"), "id has invalid id"},
        {with(R"("reviewer-name")", R"("-reviewer")"), "id has invalid id"},
        {with(R"("reviewer-name")", '"' + std::string(65, 'a') + '"'), "id has invalid length"},
        {with(R"("name":"Reviewer Name",)", ""), "name is required"},
        {with(R"("Reviewer Name")", '"' + std::string(129, 'n') + '"'), "name has invalid length"},
        {with(R"("role":"reviewer")", R"("role":"")"), "role has invalid length"},
        {with(R"("Review code changes with care.")", '"' + std::string(2049, 'g') + '"'),
         "goal has invalid length"},
        {with(R"("archived":false)", R"("archived":"false")"), "archived must be a boolean"},
        {with(R"(,"archived":false)", ""), "archived is required"},
        {doc(R"("definition_id":null)"), "definition_id must be text"},
        {doc(R"("preferred_provider":".hidden")"), "preferred_provider has invalid reference"},
        {doc(R"("preferred_model":"model name")"), "preferred_model has invalid reference"},
        {doc(R"("skills":"tdd")"), "skills must be a list"},
        {doc(R"("skills":)" + list_of(33)), "skills has too many entries"},
        {doc(R"("skills":["tdd",7])"), "skills must contain references"},
        {doc(R"("mcp_servers":["git","git"])"),
         "mcp_servers contains an invalid or duplicate reference"},
        {doc(R"("capabilities":["bad ref"])"),
         "capabilities contains an invalid or duplicate reference"},
        {doc(R"("isolation":"vm")"), "isolation is not supported"},
        {doc(R"("isolation":3)"), "isolation must be text"},
        {doc(R"("avatar":[])"), "avatar must be an object"},
        {doc(R"("avatar":{"colour":"red"})"), "person contains an unsupported field"},
        {doc(R"("avatar":{"character":"Fox"})"), "character has invalid id"},
        {doc(R"("avatar":{"accent":16711680})"), "avatar accent must be text"},
        {doc(R"("avatar":{"accent":"#12345g"})"), "avatar accent must be a hex color"},
        {doc(R"("avatar":{"accent":"1234567"})"), "avatar accent must be a hex color"},
        {doc(R"("avatar":{"accent":"#12345"})"), "avatar accent must be a hex color"},
        {doc(R"("avatar":{"accent":"#1234567"})"), "avatar accent must be a hex color"},
        {doc(R"("budget":5)"), "budget must be an object"},
        {doc(R"("budget":{"max_turns":5})"), "person contains an unsupported field"},
        {doc(R"("budget":{"max_tokens":1.5})"), "max_tokens is outside the allowed range"},
        {doc(R"("budget":{"max_tokens":-1})"), "max_tokens is outside the allowed range"},
        {doc(R"("budget":{"max_tokens":"5"})"), "max_tokens must be a number"},
        {doc(R"("budget":{"max_cost_usd":1000000.5})"),
         "max_cost_usd is outside the allowed range"},
        {doc(R"("budget":{"max_seconds":31536001})"), "max_seconds is outside the allowed range"},
        {doc(R"("budget":{"max_seconds":1e400})"), "max_seconds is outside the allowed range"},
        {doc(R"("import_source":[])"), "import source must be an object"},
        {import_source(kFlags), "spec is required"},
        {import_source(R"("spec":"other/hire@1",)" + kFlags), "unsupported import source"},
        {import_source(R"("spec":"verrow-ashby/hire@1","id":"a b",)" + kFlags),
         "id has invalid reference"},
        {import_source(R"("spec":"verrow-ashby/hire@1","review_required":false,"auto_spawn":false,)"
                       R"("auto_install":false,"live_sync":false)"),
         "review_required cannot be enabled"},
        {import_source(R"("spec":"verrow-ashby/hire@1","review_required":true,"auto_spawn":true,)"
                       R"("auto_install":false,"live_sync":false)"),
         "auto_spawn cannot be enabled"},
        {import_source(R"("spec":"verrow-ashby/hire@1","review_required":true,"auto_spawn":false,)"
                       R"("auto_install":"no","live_sync":false)"),
         "auto_install must be a boolean"},
        {import_source(R"("spec":"verrow-ashby/hire@1","review_required":true,"auto_spawn":false,)"
                       R"("auto_install":false)"),
         "live_sync is required"},
        {import_source(R"("spec":"verrow-ashby/hire@1","sync":true,)" + kFlags),
         "person contains an unsupported field"},
    };
    for (const auto& c : cases) {
        auto r = people::validate_person_json(c.text);
        // Stops at a text that was wrongly accepted, before its message is read. The text is cut
        // to 200 characters because one case is over 64 KiB long.
        ASSERT_FALSE(r.ok()) << c.text.substr(0, 200);
        EXPECT_EQ(r.message(), c.message) << c.text.substr(0, 200);
    }
}

// Partners of the refused cases, placed on the accepted side of each limit: 65536 bytes against
// 65537, 32 skills against 33, and 31536000 seconds against one more. A limit that moves in either
// direction then fails one of the two tests.
TEST(PersonValidator, AcceptsTheEdgesOfEveryRule) {
    // A reference may stand in both skills and capabilities, as duplicates are looked for within
    // one list. The exponent form 1e9 is a whole number and so a valid token count, and cost may
    // have a fraction. The original character and accent of an import are plain text, so teal
    // passes there although an avatar accent must be a hex color.
    const std::string accepted[] = {
        doc(),
        padded_to(doc(), 65536),
        with(R"("reviewer-name")", R"("r2_d2-x")"),
        doc(R"("definition_id":"Vendor/model-1.5:latest_X")"),
        doc(R"("skills":["tdd"],"capabilities":["tdd"],"mcp_servers":[])"),
        doc(R"("skills":)" + list_of(32)),
        doc(R"("isolation":"worktree")"),
        doc(R"("avatar":{})"),
        doc(R"("avatar":{"character":"fox-1","accent":"#a1B2c3"})"),
        doc(R"("budget":{"max_tokens":0,"max_cost_usd":12.75,"max_seconds":31536000})"),
        doc(R"("budget":{"max_tokens":1e9})"),
        import_source(R"("spec":"verrow-ashby/hire@1","id":"hire-7","original_character":"Ö",)"
                      R"("original_accent":"teal",)" +
                      kFlags),
    };
    for (const auto& text : accepted) {
        auto r = people::validate_person_json(text);
        EXPECT_TRUE(r.ok()) << text.substr(0, 200) << ": " << (r.ok() ? "" : r.message());
    }
    auto r = people::validate_person_json(doc(R"("isolation":"session")"));
    ASSERT_TRUE(r.ok());
    // Six required members plus isolation make seven, and they keep the order of the text.
    ASSERT_EQ(r->members.size(), 7u);
    EXPECT_EQ(r->members.front().key, "spec");
    EXPECT_EQ(r->members.back().key, "isolation");
}

// An id has lower-case letters, digits, underscores and hyphens, and must start with a letter or
// digit. A reference also allows capitals, dots, slashes and colons, but cannot start with a dot
// or hyphen.
TEST(PersonSyntax, IdsAndReferences) {
    for (const char* id : {"a", "0", "a-b_c9", "9lives"})
        EXPECT_TRUE(people::person_slug(id)) << id;
    for (const char* id : {"", "A", "_a", "-a", "a.b", "a b", "ä"})
        EXPECT_FALSE(people::person_slug(id)) << id;
    // Both sides of each length limit are tried: 64 for ids here and 128 for references below.
    EXPECT_TRUE(people::person_slug(std::string(64, 'a')));
    EXPECT_FALSE(people::person_slug(std::string(65, 'a')));
    for (const char* ref : {"Model", "vendor/model-1.5:latest", "A_b"})
        EXPECT_TRUE(people::person_ref(ref)) << ref;
    for (const char* ref : {"", ".model", "a b", "-a", "a@b"})
        EXPECT_FALSE(people::person_ref(ref)) << ref;
    EXPECT_TRUE(people::person_ref(std::string(128, 'a')));
    EXPECT_FALSE(people::person_ref(std::string(129, 'a')));
}

TEST(PersonEncoding, OneEscapedLineWithWholeNumbers) {
    // The input spreads over several lines and writes its numbers in unusual forms, to show that
    // the encoder does not copy the source text.
    auto r = people::validate_person_json(
        "{\n  \"spec\": \"quillmesh/person@1\", \"id\": \"zoe\", \"name\": \"Zo\xC3\xAB "
        "\xF0\x9F\x98\x80\",\n"
        "  \"role\": \"reviewer\", \"goal\": \"g\", \"archived\": false,\n"
        "  \"budget\": {\"max_tokens\": 2.0E3, \"max_cost_usd\": 0.50}\n}");
    ASSERT_TRUE(r.ok()) << r.message();
    // The line breaks and spaces between members are gone, and one newline ends the line. The
    // number 2.0E3 becomes 2000 and 0.50 becomes 0.5, while the letter stored as the bytes C3 AB
    // comes out as the escape for U+00EB.
    EXPECT_EQ(people::encode_person(*r),
              R"({"spec":"quillmesh/person@1","id":"zoe","name":"Zo\u00eb \uD83D\ude00",)"
              R"("role":"reviewer","goal":"g","archived":false,)"
              R"("budget":{"max_tokens":2000,"max_cost_usd":0.5}})"
              "\n");
}

}  // namespace
