// The JSON reader and writer on arbitrary bytes. Whatever the reader accepts, the writer's
// text must read back, and writing that again must give the same text. The check that records
// a tape must agree with the reader, fault for fault, and its tape with the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/json/json_value.h"
#include "platform/json/json_writer.h"

namespace json = quillmesh::platform::json;

static std::string written(const json::Value& v) {
    json::Writer w;
    json::write_value(w, v);
    return w.take();
}

// Walks the tree beside the tape: the same values in document order with the same spans.
static void same_shape(const json::Value& v, const std::vector<json::Span>& tape, size_t& i,
                       std::string_view text) {
    if (i >= tape.size()) std::abort();
    const json::Span& s = tape[i++];
    if (s.end < s.begin || text.substr(s.begin, s.end - s.begin) != v.raw()) std::abort();
    for (const auto& item : v.items) same_shape(item, tape, i, text);
    for (const auto& m : v.members) same_shape(m.value, tape, i, text);
    if (s.next != i) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    json::SyntaxError parsed_error, scanned_error;
    auto first = json::parse(text, json::ParseOptions{}, parsed_error);
    std::vector<json::Span> tape;
    const bool scanned = json::scan(text, json::ParseOptions{}, tape, scanned_error);
    if (scanned != first.ok()) std::abort();
    if (!scanned && (scanned_error.reason != parsed_error.reason ||
                     scanned_error.offset != parsed_error.offset))
        std::abort();
    if (!first) return 0;
    size_t at = 0;
    same_shape(*first, tape, at, text);
    if (at != tape.size()) std::abort();
    const std::string once = written(*first);
    auto second = json::parse(once);
    if (!second) std::abort();  // the writer produced text its own reader refuses
    if (written(*second) != once) std::abort();
    return 0;
}
