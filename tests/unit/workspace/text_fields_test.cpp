#include <gtest/gtest.h>

#include <string>

#include "core/base/text.h"
#include "core/workspace/text_fields.h"

namespace quillmesh::core::workspace {
namespace {

struct FieldCase {
    const char* text;
    const char* want;
};

TEST(YamlStringField, FollowsTheLineGrammar) {
    const FieldCase cases[] = {
        {"name: x", "x"},
        {"  name: x\n", "x"},                          // any indentation
        {"- name: x", ""},                             // list items never match
        {"name:\nname: y", ""},                        // the first, empty, value wins
        {"name: |\n  text\n", ""},                     // block scalars are never read
        {"name: |\n  text\nname: z", "z"},             // ...but a later line may supply one
        {"name: >\nname: z", "z"},                     //
        {"name: |-", "|-"},                            // indicator with modifier is a value
        {"name: \"quoted\"", "quoted"},                //
        {"name: value # comment", "value # comment"},  // comments stay
        {"name:tight", "tight"},                       // no space after the colon
        {"names: long\nname: short", "short"},         // a longer key does not match
        {"Name: x", ""},                               // case-sensitive
        {"name: \"open", "open"},                      // quotes stripped one by one
        {"name: a\"b\"", "a\"b"},                      //
        {"name: '\"both\"'", "\"both\""},              // single outside double keeps double
        {"name: \"'x'\"", "x"},                        //
        {"name: \"\"", ""},                            //
        {"name: \"''\"", ""},                          //
        {"name: first\r\nname: second", "first"},      // CR LF lines
        {"title: t\rname: cr", "cr"},                  // lone CR splits
        {"outer:\n  inner: |\n    name: nested\n", "nested"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(yaml_string_field(c.text, "name"), c.want) << c.text;
}

TEST(PackRelPath, StripsTheRootAndOneSeparatorOnly) {
    const struct {
        const char* root;
        const char* path;
        const char* want;
    } cases[] = {
        {"/ws", "/ws/packs/x.yaml", "packs/x.yaml"},
        {"/ws", "/ws", "/ws"},
        {"/ws", "/ws/", ""},
        {"/ws/", "/ws/packs/x.yaml", "/ws/packs/x.yaml"},  // a trailing separator never matches
        {"/ws", "/wsx/packs/x.yaml", "/wsx/packs/x.yaml"},
        {"/ws", "/other/x.yaml", "/other/x.yaml"},
        {"/ws", "relative/x.yaml", "relative/x.yaml"},
    };
    for (const auto& c : cases) EXPECT_EQ(pack_rel_path(c.root, c.path), c.want) << c.path;
}

TEST(PackRelPath, UndoesAJoinUnderTheRoot) {
    EXPECT_EQ(pack_rel_path("/ws", base::path_join("/ws", "packs/team/review.yaml")),
              "packs/team/review.yaml");
}

TEST(FirstIsoDate, ReturnsTheFirstQualifyingWindow) {
    const FieldCase cases[] = {
        {"updated 2024-03-05T10:00", "2024-03-05"},
        {"12024-01-02", "2024-01-02"},
        {"2024-13-45", "2024-13-45"},
        {"2024-1-05", ""},
        {"2024-1-05 2024-01-05", "2024-01-05"},
        {"2024-01-0", ""},
        {"", ""},
        {"x2024/01/05 1999-12-31 2000-01-01", "1999-12-31"},
        {"\xd9\xa2\xd9\xa0\xd9\xa2\xd9\xa4-01-05", ""},  // digits of other scripts do not count
    };
    for (const auto& c : cases) EXPECT_EQ(first_iso_date(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quillmesh::core::workspace
