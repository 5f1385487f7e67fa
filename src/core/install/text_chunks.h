// Short texts written end to end into chunks that never move: a view of one stays valid for
// as long as the chunks live, whoever owns them by then. Many paths cost a few allocations.
#pragma once

#include <cstddef>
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
    std::string_view put(std::initializer_list<std::string_view> parts);
    // Takes over the other's chunks (their views stay valid); writing goes on in our own.
    void adopt(TextChunks&& other);

  private:
    std::vector<std::unique_ptr<char[]>> chunks_;
    size_t room_ = 0;  // free bytes at the end of the chunk being written
    char* next_ = nullptr;
};

}  // namespace quillmesh::core::install
