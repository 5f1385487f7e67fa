#include "core/mcp/record_reader.h"

#include <cstdlib>

#include "platform/json/json_value.h"

namespace quillmesh::core::mcp {

namespace {

constexpr std::string_view red = "\033[31m";
constexpr std::string_view reset = "\033[0m";

enum class Kind { Null, Boolean, Number, String, Array, Object };

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Null:
            return "null";
        case Kind::Boolean:
            return "boolean";
        case Kind::Number:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Array:
            return "array";
        case Kind::Object:
            return "object";
    }
    return "null";
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Walks a text that the JSON parser has already accepted, so no step here can meet
// malformed input; it only has to find where values start and end.
class Doc {
  public:
    explicit Doc(std::string_view s) : s_(s) {}

    std::string_view text() const { return s_; }

    size_t skip_ws(size_t p) const {
        while (p < s_.size() && is_space(s_[p])) ++p;
        return p;
    }

    size_t start() const {
        size_t p = s_.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
        return skip_ws(p);
    }

    Kind kind_at(size_t p) const {
        switch (s_[p]) {
            case '{':
                return Kind::Object;
            case '[':
                return Kind::Array;
            case '"':
                return Kind::String;
            case 't':
            case 'f':
                return Kind::Boolean;
            case 'n':
                return Kind::Null;
            default:
                return Kind::Number;
        }
    }

    size_t string_end(size_t p) const {
        for (++p; p < s_.size(); ++p) {
            if (s_[p] == '\\') {
                ++p;
            } else if (s_[p] == '"') {
                return p + 1;
            }
        }
        return s_.size();
    }

    size_t value_end(size_t p) const {
        char c = s_[p];
        if (c == '"') return string_end(p);
        if (c == '{' || c == '[') {
            int depth = 0;
            while (p < s_.size()) {
                char d = s_[p];
                if (d == '"') {
                    p = string_end(p);
                    continue;
                }
                if (d == '{' || d == '[') ++depth;
                if (d == '}' || d == ']') {
                    if (--depth == 0) return p + 1;
                }
                ++p;
            }
            return p;
        }
        while (p < s_.size() && !is_space(s_[p]) && s_[p] != ',' && s_[p] != '}' && s_[p] != ']')
            ++p;
        return p;
    }

    std::string decode_string(size_t p, size_t end) const {
        auto v = platform::json::parse(s_.substr(p, end - p));
        return v ? v->text : std::string();
    }

    // Calls f(raw key, value start, value end) for each member in document order; stops
    // when f returns false.
    template <class F>
    bool each_member(size_t p, F&& f) const {
        p = skip_ws(p + 1);
        if (s_[p] == '}') return true;
        for (;;) {
            size_t key_end = string_end(p);
            std::string_view raw_key = s_.substr(p + 1, key_end - p - 2);
            size_t v = skip_ws(skip_ws(key_end) + 1);
            size_t vend = value_end(v);
            if (!f(raw_key, v, vend)) return false;
            p = skip_ws(vend);
            if (s_[p] == '}') return true;
            p = skip_ws(p + 1);
        }
    }

    template <class F>
    bool each_item(size_t p, F&& f) const {
        p = skip_ws(p + 1);
        if (s_[p] == ']') return true;
        for (;;) {
            size_t vend = value_end(p);
            if (!f(p, vend)) return false;
            p = skip_ws(vend);
            if (s_[p] == ']') return true;
            p = skip_ws(p + 1);
        }
    }

    JsonDecodeError error_at(size_t p, size_t end, std::string message) const {
        JsonDecodeError e;
        e.message = std::move(message);
        size_t nl = p == 0 ? std::string_view::npos : s_.rfind('\n', p - 1);
        size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
        int line = 1;
        for (size_t i = 0; i < p; ++i)
            if (s_[i] == '\n') ++line;
        int width = 0;
        for (size_t i = line_start; i < p; ++i) width += s_[i] == '\t' ? 8 : 1;
        e.line = line;
        e.column = width + 1;

        std::string ctx;
        bool cut = width > 50;
        if (cut) {
            size_t from = p - line_start > 50 ? p - 50 : line_start;
            ctx = "...";
            ctx += s_.substr(from, p - from);
        } else {
            ctx += s_.substr(line_start, p - line_start);
        }
        size_t len = end > p ? end - p : 0;
        size_t shown = len < 50 ? len : 50;
        ctx += red;
        ctx += s_.substr(p, shown);
        ctx += reset;
        for (size_t i = p + shown, n = 0; i < s_.size() && n < 5 && s_[i] != '\n'; ++i, ++n)
            ctx += s_[i];
        ctx += '\n';
        ctx.append(cut ? 53 : static_cast<size_t>(e.column - 1), ' ');
        ctx += red;
        ctx.append(len, '~');
        ctx += reset;
        e.context = std::move(ctx);
        return e;
    }

    JsonDecodeError expected(size_t p, size_t end, const char* want) const {
        return error_at(
            p, end, std::string("Data: Expected ") + want + ", but got " + kind_name(kind_at(p)));
    }

  private:
    std::string_view s_;
};

// Text member: a string decodes, a nested value is kept as written, null empties.
bool read_text(const Doc& d, size_t p, size_t end, std::string& out, JsonDecodeError& err) {
    switch (d.kind_at(p)) {
        case Kind::String:
            out = d.decode_string(p, end);
            return true;
        case Kind::Array:
        case Kind::Object:
            out = std::string(d.text().substr(p, end - p));
            return true;
        case Kind::Null:
            out.clear();
            return true;
        default:
            err = d.expected(p, end, "string");
            return false;
    }
}

bool read_list(const Doc& d, size_t p, size_t end, std::vector<std::string>& out,
               JsonDecodeError& err) {
    Kind k = d.kind_at(p);
    if (k == Kind::Null) {
        out.clear();
        return true;
    }
    if (k != Kind::Array) {
        err = d.expected(p, end, "array");
        return false;
    }
    out.clear();
    return d.each_item(p, [&](size_t v, size_t vend) {
        if (d.kind_at(v) != Kind::String) {
            err = d.expected(v, vend, "string");
            return false;
        }
        out.push_back(d.decode_string(v, vend));
        return true;
    });
}

bool read_string_map(const Doc& d, size_t p, size_t end, OrderedEntries<std::string>& out,
                     JsonDecodeError& err) {
    Kind k = d.kind_at(p);
    if (k == Kind::Null) {
        out.entries.clear();
        return true;
    }
    if (k != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
        if (d.kind_at(v) != Kind::String) {
            err = d.expected(v, vend, "string");
            return false;
        }
        out.set(std::string(key), d.decode_string(v, vend));
        return true;
    });
}

bool read_entry(const Doc& d, size_t p, size_t end, McpProviderCfg& cfg, JsonDecodeError& err) {
    if (d.kind_at(p) != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
        if (key == "enabled") {
            if (d.kind_at(v) != Kind::Boolean) {
                err = d.expected(v, vend, "boolean");
                return false;
            }
            cfg.enabled = d.text()[v] == 't';
            return true;
        }
        if (key == "required_env") return read_list(d, v, vend, cfg.required_env, err);
        if (key == "validated_at") return read_text(d, v, vend, cfg.validated_at, err);
        return true;
    });
}

bool read_map(const Doc& d, size_t p, size_t end, McpProviderMap& map, JsonDecodeError& err) {
    if (d.kind_at(p) != Kind::Object) {
        err = d.expected(p, end, "object");
        return false;
    }
    return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
        McpProviderCfg cfg;
        if (!read_entry(d, v, vend, cfg, err)) return false;
        map.set(std::string(key), std::move(cfg));
        return true;
    });
}

// Empty text and syntax errors come before any record rule is applied.
std::optional<JsonDecodeError> check_syntax(std::string_view text) {
    if (text.empty()) return JsonDecodeError{"empty string", 1, 1, ""};
    auto parsed = platform::json::parse(text);
    if (parsed) return std::nullopt;
    const std::string& msg = parsed.message();
    size_t offset = 0;
    size_t at = msg.rfind(" at offset ");
    if (at != std::string::npos) offset = std::strtoull(msg.c_str() + at + 11, nullptr, 10);
    if (offset > text.size()) offset = text.size();
    Doc d(text);
    JsonDecodeError e = d.error_at(offset, offset < text.size() ? offset + 1 : offset, "");
    e.message = msg;
    return e;
}

template <class T, class F>
Decoded<T> decode(std::string_view text, T value, F&& read) {
    Decoded<T> out;
    if (auto syntax = check_syntax(text)) {
        out.error = *syntax;
        return out;
    }
    Doc d(text);
    size_t p = d.start();
    if (!read(d, p, d.value_end(p), value, out.error)) return out;
    out.value = std::move(value);
    return out;
}

}  // namespace

std::string JsonDecodeError::text() const {
    return "\n" + std::to_string(line) + ":" + std::to_string(column) +
           ": Invalid json: " + message + "\n" + context;
}

Decoded<McpTemplateJson> read_mcp_template(std::string_view text) {
    return decode(text, McpTemplateJson{},
                  [](const Doc& d, size_t p, size_t end, McpTemplateJson& t, JsonDecodeError& err) {
                      if (d.kind_at(p) != Kind::Object) {
                          err = d.expected(p, end, "object");
                          return false;
                      }
                      return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
                          if (key == "name") return read_text(d, v, vend, t.name, err);
                          if (key == "command") return read_text(d, v, vend, t.command, err);
                          if (key == "args") return read_list(d, v, vend, t.args, err);
                          if (key == "env") return read_string_map(d, v, vend, t.env, err);
                          if (key == "transport") return read_text(d, v, vend, t.transport, err);
                          if (key == "url") return read_text(d, v, vend, t.url, err);
                          if (key == "headers") return read_string_map(d, v, vend, t.headers, err);
                          if (key == "auth") return read_text(d, v, vend, t.auth, err);
                          return true;
                      });
                  });
}

Decoded<McpConfig> read_mcp_config_text(std::string_view text) {
    return decode(text, McpConfig{},
                  [](const Doc& d, size_t p, size_t end, McpConfig& cfg, JsonDecodeError& err) {
                      if (d.kind_at(p) != Kind::Object) {
                          err = d.expected(p, end, "object");
                          return false;
                      }
                      return d.each_member(p, [&](std::string_view key, size_t v, size_t vend) {
                          if (key != "providers") return true;
                          return read_map(d, v, vend, cfg.providers, err);
                      });
                  });
}

Decoded<McpProviderMap> read_provider_map(std::string_view text, McpProviderMap into) {
    return decode(text, std::move(into), read_map);
}

Decoded<McpProviderCfg> read_provider_entry(std::string_view text) {
    return decode(text, McpProviderCfg{}, read_entry);
}

}  // namespace quillmesh::core::mcp
