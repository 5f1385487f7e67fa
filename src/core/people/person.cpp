/*
 * Decides whether a JSON text is an acceptable person document and turns such a document back into
 * text. validate_person_json parses the text, refuses unknown members, then checks the known ones
 * in a fixed order and returns the first failure. The helpers work on the generic JSON object and
 * treat an absent optional member as valid, so each caller states what is required. Nothing is
 * shared between calls. The id and reference tests are also the building blocks for checks
 * elsewhere, such as those of the role bindings.
 */
#include <cmath>
#include <string>

#include "core/people/people.h"
#include "platform/json/json_writer.h"

namespace quillmesh::core::people {

namespace json = platform::json;

namespace {

// Written as ASCII ranges, so the answer does not depend on the locale and bytes of non-ASCII
// characters are refused.
bool is_lower_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool is_alnum(char c) {
    return is_lower_or_digit(c) || (c >= 'A' && c <= 'Z');
}
bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

Status failure(std::string message) {
    return Status::failure(std::move(message));
}

// For members whose value is not needed afterwards: runs person_string and keeps only its success
// or error.
Status check_string(const PersonDoc& object, std::string_view name, bool required, size_t max_bytes,
                    std::string_view syntax) {
    auto r = person_string(object, name, required, max_bytes, syntax);
    return r ? ok_status() : Status(r.error());
}

// An absent list and an empty list both pass. The limit of 32 entries comes before the pairwise
// duplicate search and keeps that small.
Status check_reference_list(const PersonDoc& doc, std::string_view name) {
    const PersonDoc* list = doc.find(name);
    if (!list) return ok_status();
    const std::string n(name);
    if (!list->is_array()) return failure(n + " must be a list");
    if (list->items.size() > 32) return failure(n + " has too many entries");
    for (size_t i = 0; i < list->items.size(); ++i) {
        const PersonDoc& item = list->items[i];
        if (!item.is_string()) return failure(n + " must contain references");
        bool repeated = false;
        // Compares exact bytes with the earlier entries, so "Git" and "git" are two references,
        // while ["a/x", "a/x"] fails at its second entry.
        for (size_t j = 0; j < i && !repeated; ++j)
            repeated = list->items[j].is_string() && list->items[j].text == item.text;
        if (!person_ref(item.text) || repeated)
            return failure(n + " contains an invalid or duplicate reference");
    }
    return ok_status();
}

Status check_avatar(const PersonDoc& doc) {
    const PersonDoc* avatar = doc.find("avatar");
    if (!avatar) return ok_status();
    if (!avatar->is_object()) return failure("avatar must be an object");
    // Nested objects are as strict as the document itself: an unknown member here gives the same
    // message as one at the top.
    if (auto s = person_allowed(*avatar, {"character", "accent"}); !s) return s;
    if (auto s = check_string(*avatar, "character", false, 64, "id"); !s) return s;
    const PersonDoc* accent = avatar->find("accent");
    if (!accent) return ok_status();
    if (!accent->is_string()) return failure("avatar accent must be text");
    const std::string& a = accent->text;
    // The length is tested before a[0] is read, so an empty text is simply no color. "#1a2B3c"
    // passes; "#fff" has four characters and fails without entering the loop.
    bool hex = a.size() == 7 && a[0] == '#';
    for (size_t i = 1; hex && i < a.size(); ++i) hex = is_hex(a[i]);
    return hex ? ok_status() : failure("avatar accent must be a hex color");
}

Status check_budget(const PersonDoc& doc) {
    const PersonDoc* budget = doc.find("budget");
    if (!budget) return ok_status();
    if (!budget->is_object()) return failure("budget must be an object");
    if (auto s = person_allowed(*budget, {"max_tokens", "max_cost_usd", "max_seconds"}); !s)
        return s;
    // Each limit is optional, may be zero and includes its maximum. The last argument asks for a
    // whole number, so max_cost_usd alone may have a fraction.
    if (auto s = person_number(*budget, "max_tokens", 1e9, true); !s) return s;
    if (auto s = person_number(*budget, "max_cost_usd", 1e6, false); !s) return s;
    return person_number(*budget, "max_seconds", 31536000, true);
}

Status check_import_source(const PersonDoc& doc) {
    const PersonDoc* source = doc.find("import_source");
    if (!source) return ok_status();
    if (!source->is_object()) return failure("import source must be an object");
    if (auto s =
            person_allowed(*source, {"spec", "id", "review_required", "auto_spawn", "auto_install",
                                     "live_sync", "original_character", "original_accent"});
        !s)
        return s;
    // Uses person_string directly because the text is compared next. The spec is required as soon
    // as import_source is present.
    auto spec = person_string(*source, "spec", true, 64, "");
    if (!spec) return spec.error();
    if (*spec != "verrow-ashby/hire@1") return failure("unsupported import source");
    if (auto s = check_string(*source, "id", false, 128, "ref"); !s) return s;
    if (auto s = check_string(*source, "original_character", false, 128, ""); !s) return s;
    if (auto s = check_string(*source, "original_accent", false, 128, ""); !s) return s;
    // Each flag must be present and hold exactly the value listed here. A document cannot leave
    // one out to get a default, nor choose the other value.
    const std::pair<const char*, bool> flags[] = {{"review_required", true},
                                                  {"auto_spawn", false},
                                                  {"auto_install", false},
                                                  {"live_sync", false}};
    for (const auto& [name, required_value] : flags) {
        const PersonDoc* flag = source->find(name);
        const std::string n(name);
        if (!flag) return failure(n + " is required");
        if (flag->kind != json::Kind::Bool) return failure(n + " must be a boolean");
        if (flag->boolean != required_value) return failure(n + " cannot be enabled");
    }
    return ok_status();
}

}  // namespace

// The narrow alphabet has no quote, backslash, space or line break, and the bindings writer
// depends on this when it puts ids into YAML without escaping. Widening it means revisiting that
// writer.
bool person_slug(std::string_view text) {
    if (text.empty() || text.size() > 64 || !is_lower_or_digit(text[0])) return false;
    for (char c : text)
        if (!is_lower_or_digit(c) && c != '-' && c != '_') return false;
    return true;
}

// Wider than person_slug: capitals, dots, colons and slashes are allowed after the first
// character. As it may contain "/", a reference cannot stand in for an id where a single file name
// is needed.
bool person_ref(std::string_view text) {
    if (text.empty() || text.size() > 128 || !is_alnum(text[0])) return false;
    for (char c : text)
        if (!is_alnum(c) && c != '-' && c != '.' && c != '/' && c != ':' && c != '_') return false;
    return true;
}

Result<std::string> person_string(const PersonDoc& object, std::string_view name, bool required,
                                  size_t max_bytes, std::string_view syntax) {
    const std::string n(name);
    const PersonDoc* member = object.find(name);
    if (!member) {
        if (required) return Result<std::string>::failure(n + " is required");
        // Unambiguous as a sign of absence, because a member that is present but empty fails the
        // length test below.
        return std::string();
    }
    if (!member->is_string()) return Result<std::string>::failure(n + " must be text");
    const std::string& v = member->text;
    // Counts bytes of UTF-8, not characters: a limit of 128 holds only 64 letters of two bytes
    // each.
    if (v.empty() || v.size() > max_bytes)
        return Result<std::string>::failure(n + " has invalid length");
    if (syntax == "id" && !person_slug(v))
        return Result<std::string>::failure(n + " has invalid id");
    if (syntax == "ref" && !person_ref(v))
        return Result<std::string>::failure(n + " has invalid reference");
    return v;
}

// Looks at the member names only; kinds and values are left to the checks that follow. A new
// document field must be added to the caller's list or it is refused here.
Status person_allowed(const PersonDoc& object, const std::vector<std::string_view>& names) {
    for (const auto& m : object.members) {
        bool known = false;
        for (auto n : names) known = known || m.key == n;
        if (!known) return failure("person contains an unsupported field");
    }
    return ok_status();
}

Status person_number(const PersonDoc& object, std::string_view name, double max, bool whole) {
    const PersonDoc* member = object.find(name);
    if (!member) return ok_status();
    const std::string n(name);
    if (member->kind != json::Kind::Number) return failure(n + " must be a number");
    // The kind test above comes first, so there is a number to read. With `whole`, 1e3 and 1000.0
    // pass since only the value counts, while 2.5 truncates to 2 and is refused.
    const double v = *member->as_double();
    // NaN cannot come from JSON, but an overflowing literal reads as infinity: out of range.
    if (!(v >= 0 && v <= max) || (whole && std::trunc(v) != v))
        return failure(n + " is outside the allowed range");
    return ok_status();
}

Result<PersonDoc> validate_person_json(std::string_view text) {
    using R = Result<PersonDoc>;
    // Tested before parsing, so an oversized text costs no parse.
    if (text.empty() || text.size() > 65536) return R::failure("person document has invalid size");
    json::ParseOptions options;
    // find gives one member for a name. If a key could repeat, the other occurrence would stay in
    // the document without having been checked.
    options.unique_keys = true;
    auto parsed = json::parse(text, options);
    if (!parsed || !parsed->is_object()) return R::failure("person document is not valid JSON");
    // Refers into `parsed`, so it must not be used after the move at the end.
    const PersonDoc& doc = *parsed;

    auto fail = [](const Status& s) { return R(s.error()); };
    // Comes before the single checks, so an unknown field is reported even when required members
    // are missing too.
    if (auto s =
            person_allowed(doc, {"spec", "id", "name", "role", "goal", "archived", "definition_id",
                                 "avatar", "preferred_provider", "preferred_model", "capabilities",
                                 "skills", "mcp_servers", "isolation", "budget", "import_source"});
        !s)
        return fail(s);
    auto spec = person_string(doc, "spec", true, 64, "");
    if (!spec) return spec.error();
    if (*spec != "quillmesh/person@1") return R::failure("unsupported person spec");
    if (auto s = check_string(doc, "id", true, 64, "id"); !s) return fail(s);
    if (auto s = check_string(doc, "name", true, 128, ""); !s) return fail(s);
    if (auto s = check_string(doc, "role", true, 64, "id"); !s) return fail(s);
    if (auto s = check_string(doc, "goal", true, 2048, ""); !s) return fail(s);
    // Required even when false; no default is assumed for a missing one.
    const PersonDoc* archived = doc.find("archived");
    if (!archived) return R::failure("archived is required");
    if (archived->kind != json::Kind::Bool) return R::failure("archived must be a boolean");
    for (const char* name : {"definition_id", "preferred_provider", "preferred_model"})
        if (auto s = check_string(doc, name, false, 128, "ref"); !s) return fail(s);
    for (const char* name : {"capabilities", "skills", "mcp_servers"})
        if (auto s = check_reference_list(doc, name); !s) return fail(s);
    if (const PersonDoc* isolation = doc.find("isolation")) {
        if (!isolation->is_string()) return R::failure("isolation must be text");
        const std::string& v = isolation->text;
        if (v != "inherited" && v != "worktree" && v != "session")
            return R::failure("isolation is not supported");
    }
    if (auto s = check_avatar(doc); !s) return fail(s);
    if (auto s = check_budget(doc); !s) return fail(s);
    if (auto s = check_import_source(doc); !s) return fail(s);
    // Returns the parsed tree as it came: no defaults are filled in and the members keep their
    // order.
    return std::move(parsed.value());
}

// Does not validate. Numbers are normalised, so a max_tokens given as 1e3 is written as 1000.
std::string person_text(const PersonDoc& doc) {
    json::WriteOptions options;
    options.escape_non_ascii = true;
    json::Writer w(options);
    json::write_value(w, doc, json::NumberStyle::normalised);
    return w.take();
}

std::string encode_person(const PersonDoc& doc) {
    // This is the only line break in the result, since JSON writes one inside a text as an escape.
    return person_text(doc) + "\n";
}

}  // namespace quillmesh::core::people
