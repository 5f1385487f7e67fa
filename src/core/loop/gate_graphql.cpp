#include "core/loop/gate_graphql.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/base/constants.h"
#include "core/base/strings.h"
#include "core/loop/gate.h"
#include "platform/text/decode.h"

namespace quillmesh::core::loop {

namespace {

using Kind = GraphqlTokenKind;

bool name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool hex(char c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Bytes no GraphQL text may hold: a reader that took them otherwise could see other tokens.
bool control(char c) {
    return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kPunctuators = "!$&():=@[]{|}";

// A token as a message shows it: escaped, and cut when long.
std::string shown(std::string_view text) {
    constexpr std::size_t kMax = 24;
    return base::escape_control_bytes(text.substr(0, kMax)) + (text.size() > kMax ? "..." : "");
}

// The number at s[i], by the rules of IntValue and FloatValue; `end` is where it stops.
std::string lex_number(std::string_view s, std::size_t i, std::size_t& end, Kind& kind) {
    const std::size_t n = s.size();
    if (s[i] == '-') ++i;
    if (i >= n || !digit(s[i])) return "a '-' without digits";
    if (s[i] == '0') {
        if (++i < n && digit(s[i])) return "a number with a leading zero";
    } else {
        while (i < n && digit(s[i])) ++i;
    }
    kind = Kind::int_value;
    if (i < n && s[i] == '.') {
        if (++i >= n || !digit(s[i])) return "a number with an empty fraction";
        while (i < n && digit(s[i])) ++i;
        kind = Kind::float_value;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= n || !digit(s[i])) return "a number with an empty exponent";
        while (i < n && digit(s[i])) ++i;
        kind = Kind::float_value;
    }
    if (i < n && (s[i] == '.' || name_start(s[i]))) return "a number run into a name or a '.'";
    end = i;
    return "";
}

// The string at s[i] (opening quote); block strings end only at an unescaped """.
std::string lex_string(std::string_view s, std::size_t i, std::size_t& end) {
    const std::size_t n = s.size();
    if (s.substr(i, 3) == "\"\"\"") {
        for (i += 3;;) {
            if (i >= n) return "an unterminated block string";
            if (s.substr(i, 4) == "\\\"\"\"") {
                i += 4;
            } else if (s.substr(i, 3) == "\"\"\"") {
                end = i + 3;
                return "";
            } else if (control(s[i])) {
                return "a control character in a block string";
            } else {
                ++i;
            }
        }
    }
    for (++i;;) {
        if (i >= n || s[i] == '\n' || s[i] == '\r') return "an unterminated string";
        const char c = s[i];
        if (c == '"') {
            end = i + 1;
            return "";
        }
        if (control(c)) return "a control character in a string";
        if (c != '\\') {
            ++i;
            continue;
        }
        if (i + 1 >= n) return "an unterminated string";
        if (s[i + 1] == 'u') {
            if (i + 6 > n || !std::all_of(s.begin() + static_cast<std::ptrdiff_t>(i + 2),
                                          s.begin() + static_cast<std::ptrdiff_t>(i + 6), hex))
                return "a \\u escape without four hex digits";
            i += 6;
        } else if (platform::text::short_escape(s[i + 1])) {
            i += 2;
        } else {
            return "an unknown escape in a string";
        }
    }
}

struct Selection {
    enum class Type { field, spread, inline_fragment } type = Type::field;
    std::string name;              // the field's name or the spread fragment's
    std::vector<Selection> inner;  // an inline fragment's selections
};

// The mutations whose "body" arguments are text the agent wrote: comments, reviews and their
// threads, issues, pull requests and discussions.
bool posts_body(std::string_view field) {
    static constexpr std::string_view names[] = {
        "addComment",
        "addDiscussionComment",
        "addPullRequestReview",
        "addPullRequestReviewComment",
        "addPullRequestReviewThread",
        "addPullRequestReviewThreadReply",
        "submitPullRequestReview",
        "updateIssueComment",
        "updatePullRequestReview",
        "updatePullRequestReviewComment",
        "updateDiscussionComment",
        "createIssue",
        "updateIssue",
        "createPullRequest",
        "updatePullRequest",
        "createDiscussion",
        "updateDiscussion",
    };
    return std::find(std::begin(names), std::end(names), field) != std::end(names);
}

// A value where a body is sent, or a variable used inside a body-posting mutation's arguments.
struct BodySeen {
    enum class Kind { literal, block, other, variable } kind = Kind::literal;
    std::size_t token = 0;
    std::string variable;
    bool at_body = false;  // the variable is the body itself, not a value that may hold one
};

class Parser {
  public:
    explicit Parser(const std::vector<GraphqlToken>& tokens) : t_(tokens) {}

    std::string error;
    std::vector<std::pair<std::string, std::vector<Selection>>> operations;
    std::vector<std::pair<std::string, std::vector<Selection>>> fragments;
    // What the body-posting mutations' arguments send.
    std::vector<BodySeen> bodies;
    // Each variable's default: its first token, and the bodies found inside it.
    struct Default {
        std::size_t token = 0;
        std::vector<BodySeen> bodies;
    };
    std::vector<std::pair<std::string, Default>> defaults;

    bool document() {
        if (done()) return fail("an operation");
        while (!done())
            if (!definition()) return false;
        return true;
    }

  private:
    const std::vector<GraphqlToken>& t_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    static constexpr int kMaxDepth = 128;
    std::vector<BodySeen>* seen_ = nullptr;  // where bodies are noted; null outside them

    bool done() const { return pos_ >= t_.size(); }
    bool at_punct(std::string_view p) const {
        return !done() && t_[pos_].kind == Kind::punctuator && t_[pos_].text == p;
    }
    bool at_name(std::string_view word = {}) const {
        return !done() && t_[pos_].kind == Kind::name && (word.empty() || t_[pos_].text == word);
    }
    bool fail(const std::string& what) {
        if (error.empty())
            error = "expected " + what +
                    (done() ? " at the end" : " where it reads '" + shown(t_[pos_].text) + "'");
        return false;
    }
    bool punct(std::string_view p) {
        if (!at_punct(p)) return false;
        ++pos_;
        return true;
    }
    bool expect(std::string_view p) { return punct(p) || fail("'" + std::string(p) + "'"); }
    bool name(std::string* out = nullptr) {
        if (!at_name()) return fail("a name");
        if (out) *out = t_[pos_].text;
        ++pos_;
        return true;
    }
    // Nesting past this is no query a person writes, and would run the stack out.
    bool deeper() {
        if (++depth_ > kMaxDepth) {
            if (error.empty()) error = "nesting deeper than " + std::to_string(kMaxDepth);
            return false;
        }
        return true;
    }

    // Notes what is sent where a body goes.
    void note_body() {
        if (!seen_ || done()) return;
        const GraphqlToken& t = t_[pos_];
        if (t.kind == Kind::name && t.text == "null") return;
        BodySeen b;
        b.token = pos_;
        b.kind = t.kind != Kind::string_value   ? BodySeen::Kind::other
                 : t.text.starts_with("\"\"\"") ? BodySeen::Kind::block
                                                : BodySeen::Kind::literal;
        seen_->push_back(std::move(b));
    }

    bool value(bool constant, bool at_body = false) {
        if (!deeper()) return false;
        if (at_body && !at_punct("$")) note_body();
        bool ok = true;
        if (at_punct("$")) {
            std::string var;
            ok = !constant ? (++pos_, name(&var)) : fail("a constant value");
            if (ok && seen_) seen_->push_back({BodySeen::Kind::variable, 0, var, at_body});
        } else if (!done() && t_[pos_].kind != Kind::punctuator) {
            ++pos_;  // a number, a string, true, false, null or an enum value
        } else if (punct("[")) {
            while (ok && !punct("]")) ok = !done() ? value(constant) : fail("']'");
        } else if (punct("{")) {
            while (ok && !punct("}")) {
                std::string key;
                ok = name(&key) && expect(":") && value(constant, key == "body");
            }
        } else {
            ok = fail("a value");
        }
        --depth_;
        return ok;
    }

    bool arguments(bool constant) {
        if (!expect("(")) return false;
        do {
            std::string key;
            if (!name(&key) || !expect(":") || !value(constant, key == "body")) return false;
        } while (!punct(")"));
        return true;
    }

    bool directives(bool constant) {
        // A directive's arguments send no body.
        std::vector<BodySeen>* const outer = seen_;
        seen_ = nullptr;
        bool ok = true;
        while (ok && punct("@")) ok = name() && (!at_punct("(") || arguments(constant));
        seen_ = outer;
        return ok;
    }

    bool type() {
        if (!deeper()) return false;
        const bool ok = punct("[") ? type() && expect("]") : name();
        --depth_;
        if (ok) punct("!");
        return ok;
    }

    bool variable_definitions() {
        if (!expect("(")) return false;
        do {
            std::string var;
            if (!expect("$") || !name(&var) || !expect(":") || !type()) return false;
            if (punct("=")) {
                Default d;
                d.token = pos_;
                seen_ = &d.bodies;
                const bool ok = value(true);
                seen_ = nullptr;
                if (!ok) return false;
                defaults.emplace_back(std::move(var), std::move(d));
            }
            if (!directives(true)) return false;
        } while (!punct(")"));
        return true;
    }

    bool selection_set(std::vector<Selection>& out) {
        if (!deeper() || !expect("{")) return false;
        do {
            if (!selection(out)) return false;
        } while (!punct("}"));
        --depth_;
        return true;
    }

    bool selection(std::vector<Selection>& out) {
        Selection s;
        if (punct("...")) {
            if (at_name() && !at_name("on")) {
                s.type = Selection::Type::spread;
                if (!name(&s.name) || !directives(false)) return false;
            } else {
                s.type = Selection::Type::inline_fragment;
                if (at_name("on") && (++pos_, !name())) return false;
                if (!directives(false) || !selection_set(s.inner)) return false;
            }
        } else {
            if (!name(&s.name)) return false;
            if (punct(":") && !name(&s.name)) return false;
            if (at_punct("(")) {
                // Wherever the field stands: a mutation's fields stand nowhere else.
                seen_ = posts_body(s.name) ? &bodies : nullptr;
                const bool ok = arguments(false);
                seen_ = nullptr;
                if (!ok) return false;
            }
            if (!directives(false)) return false;
            // What a field returns runs nothing more: its selections are read and dropped.
            std::vector<Selection> below;
            if (at_punct("{") && !selection_set(below)) return false;
        }
        out.push_back(std::move(s));
        return true;
    }

    bool definition() {
        std::vector<Selection> sels;
        if (at_punct("{")) {
            if (!selection_set(sels)) return false;
            operations.emplace_back("query", std::move(sels));
            return true;
        }
        if (at_name("query") || at_name("mutation") || at_name("subscription")) {
            const std::string op = t_[pos_++].text;
            if (at_name()) ++pos_;
            if (at_punct("(") && !variable_definitions()) return false;
            if (!directives(false) || !selection_set(sels)) return false;
            operations.emplace_back(op, std::move(sels));
            return true;
        }
        if (at_name("fragment")) {
            ++pos_;
            std::string fragment;
            if (at_name("on")) return fail("a fragment name");
            if (!name(&fragment)) return false;
            if (!at_name("on")) return fail("'on'");
            ++pos_;
            if (!name() || !directives(false) || !selection_set(sels)) return false;
            fragments.emplace_back(std::move(fragment), std::move(sels));
            return true;
        }
        return fail("an operation or a fragment");
    }
};

// The root fields of selections, into one set: each fragment is expanded once, however
// often it is spread, so the cost stays with the size of the document.
class Expander {
  public:
    Expander(const std::map<std::string, const std::vector<Selection>*>& fragments,
             std::set<std::string>& out)
        : fragments_(fragments), out_(out) {}
    std::string error;

    bool collect(const std::vector<Selection>& sels, int depth = 0) {
        if (depth > 128) return fail("fragments nested deeper than 128");
        for (const auto& s : sels) {
            if (s.type == Selection::Type::field) {
                out_.insert(s.name);
            } else if (s.type == Selection::Type::inline_fragment) {
                if (!collect(s.inner, depth + 1)) return false;
            } else {
                const auto f = fragments_.find(s.name);
                if (f == fragments_.end())
                    return fail("fragment '" + shown(s.name) + "' is not defined");
                auto& state = state_[s.name];
                if (state == State::open)
                    return fail("fragment '" + shown(s.name) + "' spreads itself");
                if (state == State::read) continue;  // its fields are in the set already
                state = State::open;
                if (!collect(*f->second, depth + 1)) return false;
                state = State::read;
            }
        }
        return true;
    }

  private:
    enum class State { unread, open, read };
    const std::map<std::string, const std::vector<Selection>*>& fragments_;
    std::set<std::string>& out_;
    std::map<std::string, State> state_;

    bool fail(const std::string& why) {
        if (error.empty()) error = why;
        return false;
    }
};

bool listed(std::string_view name, std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

GraphqlTokens lex_graphql(std::string_view s) {
    GraphqlTokens out;
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto fail = [&](const std::string& why) {
        out.tokens.clear();
        out.error = why + " at byte " + std::to_string(i);
        return out;
    };
    while (i < n) {
        const char c = s[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
            ++i;
        } else if (s.substr(i, 3) == kBom) {
            i += 3;
        } else if (c == '#') {
            // A comment ends at any line terminator: LF, CR or CRLF.
            for (++i; i < n && s[i] != '\n' && s[i] != '\r'; ++i)
                if (control(s[i])) return fail("a control character in a comment");
        } else if (kPunctuators.find(c) != std::string_view::npos) {
            out.tokens.push_back({Kind::punctuator, std::string(1, c), i});
            ++i;
        } else if (c == '.') {
            if (s.substr(i, 3) != "...") return fail("a '.' that is no '...'");
            out.tokens.push_back({Kind::punctuator, "...", i});
            i += 3;
        } else if (name_start(c)) {
            std::size_t end = i + 1;
            while (end < n && (name_start(s[end]) || digit(s[end]))) ++end;
            out.tokens.push_back({Kind::name, std::string(s.substr(i, end - i)), i});
            i = end;
        } else if (c == '-' || digit(c)) {
            std::size_t end = i;
            Kind kind = Kind::int_value;
            if (auto why = lex_number(s, i, end, kind); !why.empty()) return fail(why);
            out.tokens.push_back({kind, std::string(s.substr(i, end - i)), i});
            i = end;
        } else if (c == '"') {
            std::size_t end = i;
            if (auto why = lex_string(s, i, end); !why.empty()) return fail(why);
            out.tokens.push_back({Kind::string_value, std::string(s.substr(i, end - i)), i});
            i = end;
        } else {
            return fail("a character that starts no GraphQL token");
        }
    }
    return out;
}

namespace {

bool is_string_literal(const GraphqlToken& t) {
    return t.kind == Kind::string_value && !t.text.starts_with("\"\"\"");
}

// Where the document's bodies are: literals to mark, variables whose values are marked, and
// what the gate cannot mark.
GraphqlBodies find_bodies(const Parser& parser, const std::vector<GraphqlToken>& tokens) {
    GraphqlBodies out;
    const auto refuse = [&](const BodySeen& b) {
        if (!out.refusal.empty()) return;
        out.refusal =
            b.kind == BodySeen::Kind::block
                ? "the gate cannot mark a body given as a block string (\"\"\"); give it "
                  "as a quoted string or a variable"
                : "the gate cannot mark a body given as '" + shown(tokens[b.token].text) + "'";
    };
    const auto note = [&](const BodySeen& b) {
        if (b.kind == BodySeen::Kind::literal)
            out.literals.push_back(tokens[b.token].offset);
        else if (b.kind != BodySeen::Kind::variable)
            refuse(b);
    };
    // Each name once, in the order found.
    std::unordered_set<std::string> variables, holders;
    const auto add = [](std::vector<std::string>& names, std::unordered_set<std::string>& set,
                        const std::string& name) {
        if (set.insert(name).second) names.push_back(name);
    };
    for (const auto& b : parser.bodies) {
        note(b);
        if (b.kind != BodySeen::Kind::variable) continue;
        if (b.at_body)
            add(out.variables, variables, b.variable);
        else
            add(out.holders, holders, b.variable);
    }
    // A variable the call does not send takes its default.
    for (const auto& [name, d] : parser.defaults) {
        if (variables.count(name)) {
            const GraphqlToken& t = tokens[d.token];
            if (is_string_literal(t))
                out.literals.push_back(t.offset);
            else if (!(t.kind == Kind::name && t.text == "null"))
                refuse(
                    {t.kind == Kind::string_value ? BodySeen::Kind::block : BodySeen::Kind::other,
                     d.token, "", true});
        }
        if (holders.count(name))
            for (const auto& b : d.bodies) note(b);
    }
    return out;
}

}  // namespace

GraphqlDocument read_graphql_document(std::string_view source) {
    GraphqlDocument doc;
    const GraphqlTokens lexed = lex_graphql(source);
    if (!lexed.error.empty()) {
        doc.error = lexed.error;
        return doc;
    }
    Parser parser(lexed.tokens);
    if (!parser.document()) {
        doc.error = parser.error;
        return doc;
    }
    std::map<std::string, const std::vector<Selection>*> fragments;
    for (const auto& [name, sels] : parser.fragments)
        if (!fragments.emplace(name, &sels).second) {
            doc.error = "fragment '" + shown(name) + "' is defined twice";
            return doc;
        }
    // The queries' fields are read for their errors only: they change nothing.
    std::set<std::string> mutation_fields, query_fields;
    Expander mutations(fragments, mutation_fields), queries(fragments, query_fields);
    for (const auto& [type, sels] : parser.operations) {
        Expander& expander = type == "query" ? queries : mutations;
        if (!expander.collect(sels)) {
            doc.error = expander.error;
            return doc;
        }
        doc.operation_types.push_back(type);
    }
    doc.mutation_fields.assign(mutation_fields.begin(), mutation_fields.end());
    for (const auto& t : lexed.tokens)
        if (t.kind == Kind::name) doc.names.insert(t.text);
    doc.bodies = find_bodies(parser, lexed.tokens);
    return doc;
}

std::string graphql_mutation_action(std::string_view field,
                                    const std::function<bool(std::string_view)>& said) {
    if (field.starts_with("merge") ||
        listed(field, {"enablePullRequestAutoMerge", "enqueuePullRequest"}))
        return "merge";
    if (field.starts_with("close")) return "close";
    if (field.starts_with("delete")) return "delete";
    if (listed(field, {"addPullRequestReview", "submitPullRequestReview"})) {
        if (said("APPROVE")) return "approve";
        if (said("REQUEST_CHANGES")) return "request-changes";
        return "comment";
    }
    if (listed(field, {"updateIssue", "updatePullRequest"}))
        return said("CLOSED") ? "close" : "push";
    if (listed(field, {"addComment", "addPullRequestReviewComment", "addPullRequestReviewThread",
                       "addDiscussionComment"}))
        return "comment";
    if (listed(field,
               {"addLabelsToLabelable", "removeLabelsFromLabelable", "clearLabelsFromLabelable"}))
        return "label";
    if (listed(field, {"addAssigneesToAssignable", "removeAssigneesFromAssignable"}))
        return "assign";
    return "push";
}

std::string graphql_access_refusal(std::string_view field) {
    // Who may reach a repository, an organisation, an enterprise or a project, and where an
    // issue lives: published mutations that change access, refused as their REST forms are.
    static constexpr std::string_view names[] = {
        "transferIssue",
        "updateTeamsRepository",
        "removeOutsideCollaborator",
        "updateProjectV2Collaborators",
        "inviteEnterpriseAdmin",
        "acceptEnterpriseAdministratorInvitation",
        "cancelEnterpriseAdminInvitation",
        "removeEnterpriseAdmin",
        "updateEnterpriseAdministratorRole",
        "updateEnterpriseOwnerOrganizationRole",
        "removeEnterpriseOrganization",
        "grantMigratorRole",
        "revokeMigratorRole",
        "grantEnterpriseOrganizationsMigratorRole",
        "revokeEnterpriseOrganizationsMigratorRole",
        "addEnterpriseSupportEntitlement",
        "removeEnterpriseSupportEntitlement",
        "setEnterpriseIdentityProvider",
        "removeEnterpriseIdentityProvider",
    };
    if (std::find(std::begin(names), std::end(names), field) == std::end(names)) return "";
    return "the GraphQL mutation '" + std::string(field) +
           "' changes account or access: the gate refuses those at every tier";
}

std::string graphql_mark_literals(std::string_view source, std::vector<std::size_t> literals,
                                  std::string_view block) {
    std::sort(literals.begin(), literals.end());
    literals.erase(std::unique(literals.begin(), literals.end()), literals.end());
    // The block as the inside of a quoted string.
    std::string escaped;
    for (const char c : block) {
        if (c == '"' || c == '\\')
            escaped += std::string("\\") + c;
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\r')
            escaped += "\\r";
        else if (c == '\t')
            escaped += "\\t";
        else if (static_cast<unsigned char>(c) < 0x20)
            escaped +=
                "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 0xF];
        else
            escaped += c;
    }
    const std::string marker(base::gate_attribution_marker);
    std::string out;
    std::size_t from = 0;
    for (const std::size_t at : literals) {
        if (at < from || at >= source.size() || source[at] != '"') continue;
        std::size_t end = at + 1;
        while (end < source.size() && source[end] != '"') end += source[end] == '\\' ? 2 : 1;
        out.append(source.substr(from, at + 1 - from));
        from = at + 1;
        if (source.substr(at, end + 1 - at).find(marker) == std::string_view::npos) out += escaped;
    }
    out.append(source.substr(from));
    return out;
}

GraphqlJudgement judge_graphql(const std::vector<std::string>& documents,
                               const std::vector<std::string>& values) {
    std::vector<std::string> actions;  // each once, in order, by gate_joined_actions below
    std::vector<std::string> lower_values;
    for (const auto& v : values) lower_values.push_back(base::to_lower_ascii(v));
    std::string refusal;
    for (const auto& text : documents) {
        const GraphqlDocument doc = read_graphql_document(text);
        if (!doc.error.empty())
            return {"push", "the gate cannot read the GraphQL query: " + doc.error};
        if (refusal.empty()) refusal = doc.bodies.refusal;
        // A variable may carry the word in any spelling and inside any JSON text. Each word is
        // looked for once per document, however many fields ask.
        std::map<std::string, bool, std::less<>> said_words;
        const auto said = [&](std::string_view word) {
            const auto known = said_words.find(word);
            if (known != said_words.end()) return known->second;
            const std::string lower = base::to_lower_ascii(word);
            const bool found =
                doc.names.count(std::string(word)) > 0 ||
                std::any_of(lower_values.begin(), lower_values.end(), [&](const std::string& v) {
                    return v.find(lower) != std::string::npos;
                });
            said_words.emplace(std::string(word), found);
            return found;
        };
        if (std::find(doc.operation_types.begin(), doc.operation_types.end(), "subscription") !=
            doc.operation_types.end())
            actions.push_back("push");
        for (const auto& field : doc.mutation_fields) {
            actions.push_back(graphql_mutation_action(field, said));
            if (refusal.empty()) refusal = graphql_access_refusal(field);
        }
    }
    // A document that runs several mutations is each of them: a merge receipt covers no delete.
    std::string action = gate_joined_actions(actions);
    return {refusal.empty() ? action : (action.empty() ? "push" : action), refusal};
}

}  // namespace quillmesh::core::loop
