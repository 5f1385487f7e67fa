// Short texts written end to end into chunks that never move: a view of one stays valid for
// as long as the chunks live, whoever owns them by then. Many paths cost a few allocations.
#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

namespace quillmesh::core::install {

class TextChunks {
  public:
    TextChunks() = default;
    TextChunks(TextChunks&& other) noexcept;
    TextChunks& operator=(TextChunks&& other) noexcept;

    // The parts laid end to end, as one text.
    std::string_view put(std::initializer_list<std::string_view> parts) {
        size_t n = 0;
        for (auto p : parts) n += p.size();
        if (n > room_) grow(n);
        char* at = next_;
        for (auto p : parts) {
            if (!p.empty()) std::memcpy(next_, p.data(), p.size());
            next_ += p.size();
        }
        room_ -= n;
        return {at, n};
    }
    // Takes over the other's chunks (their views stay valid); writing goes on in our own.
    void adopt(TextChunks&& other);

  private:
    // Starts a chunk with room for at least `n` bytes.
    void grow(size_t n);

    std::vector<std::unique_ptr<char[]>> chunks_;
    size_t room_ = 0;  // free bytes at the end of the chunk being written
    char* next_ = nullptr;
};

}  // namespace quillmesh::core::install
