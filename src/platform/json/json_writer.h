// The one JSON writer of the system: members in the order written, strings escaped
// byte-exactly, compact or pretty output, and optional \u escaping of non-ASCII text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmesh::platform::json {

struct WriteOptions {
    bool pretty = false;
    std::string indent = "    ";  // one level of a pretty document
    std::string newline = "\n";
    bool escape_non_ascii = false;
    // Receipts and provenance manifests write both halves of a surrogate pair in lower case.
    bool lower_case_pairs = false;
};

struct EscapeOptions {
    // Every UTF-8 character outside ASCII becomes a \u escape (a surrogate pair above U+FFFF,
    // high half in upper case) and every malformed multi-byte group becomes \ufffd; without
    // it those bytes are copied.
    bool non_ascii = false;
    // Receipts and provenance manifests write both halves of a surrogate pair in lower case.
    bool lower_case_pairs = false;
    // \b and \f written as \u0008 and \u000c.
    bool unicode_b_f = false;
};
// The gate's records are compared byte for byte, and the hand-built documents of the emitters
// and the workspace share their form.
inline constexpr EscapeOptions gate_escapes{.unicode_b_f = true};

// The one JSON string escaper: appends `text` escaped for the inside of a string, without
// quotes. Every byte below 0x20 is escaped, so the result is always valid JSON.
void append_escaped(std::string& out, std::string_view text, const EscapeOptions& options = {});
std::string escaped(std::string_view text, const EscapeOptions& options = {});

// The same, as a quoted JSON string.
void append_string(std::string& out, std::string_view text, bool escape_non_ascii,
                   bool lower_case_pairs = false);
std::string quote(std::string_view text, bool escape_non_ascii = false,
                  bool lower_case_pairs = false);
std::string quote(std::string_view text, const EscapeOptions& options);

// Streams one JSON document into a string. Callers pair begin/end calls themselves;
// inside an object every value is preceded by key().
class Writer {
  public:
    explicit Writer(WriteOptions options = {});

    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& value(std::string_view text);
    Writer& value(const char* text) { return value(std::string_view(text)); }
    Writer& value(const std::string& text) { return value(std::string_view(text)); }
    Writer& value(bool flag);
    Writer& value(int64_t number);
    Writer& value(int number) { return value(static_cast<int64_t>(number)); }
    Writer& value(double number);
    // An array of strings.
    Writer& value(const std::vector<std::string>& items);
    Writer& null();
    // Inserts already-encoded JSON unchanged (a nested document kept as its raw text).
    Writer& raw(std::string_view json);

    // key() followed by value() in one call.
    template <class T>
    Writer& member(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    struct Level {
        bool empty = true;
    };
    void before_value();
    void open(char c);
    void close(char c);
    void line_break();

    WriteOptions opt_;
    std::string out_;
    std::vector<Level> stack_;
    bool after_key_ = false;
};

// {"ok":<ok>,"<key>":[...]}, the shape of the list bodies of the API: each item an object
// whose members `write_members(Writer&, const T&)` writes.
template <class T, class F>
std::string ok_list_json(bool ok, std::string_view key, const std::vector<T>& items,
                         F&& write_members) {
    Writer w;
    w.begin_object().member("ok", ok).key(key).begin_array();
    for (const auto& item : items) {
        w.begin_object();
        write_members(w, item);
        w.end_object();
    }
    w.end_array().end_object();
    return w.take();
}

}  // namespace quillmesh::platform::json
