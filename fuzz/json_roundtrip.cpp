// The JSON reader and writer on arbitrary bytes. Whatever the reader accepts, the writer's
// text must read back, and writing that again must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json/json_value.h"
#include "platform/json/json_writer.h"

namespace json = quillmesh::platform::json;

static std::string written(const json::Value& v) {
    json::Writer w;
    json::write_value(w, v);
    return w.take();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = json::parse(text);
    if (!first) return 0;
    const std::string once = written(*first);
    auto second = json::parse(once);
    if (!second) std::abort();  // the writer produced text its own reader refuses
    if (written(*second) != once) std::abort();
    return 0;
}
