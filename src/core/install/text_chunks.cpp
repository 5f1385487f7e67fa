/*
 * Grows, moves and merges the chunk list behind put() by passing on heap blocks, never copying
 * text.
 */
#include "core/install/text_chunks.h"

#include <algorithm>
#include <utility>

namespace quillmesh::core::install {

TextChunks::TextChunks(TextChunks&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      room_(std::exchange(other.room_, 0)),
      next_(std::exchange(other.next_, nullptr)) {
    other.chunks_.clear();
}

TextChunks& TextChunks::operator=(TextChunks&& other) noexcept {
    if (this != &other) {
        chunks_ = std::move(other.chunks_);
        other.chunks_.clear();
        room_ = std::exchange(other.room_, 0);
        next_ = std::exchange(other.next_, nullptr);
    }
    return *this;
}

void TextChunks::grow(size_t n) {
    // A first text of 100 bytes gets 4096, one of 5000 exactly 5000.
    size_t size = std::max<size_t>(n, chunks_.empty() ? 4 * 1024 : 64 * 1024);
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    next_ = chunks_.back().get();
    room_ = size;
}

void TextChunks::adopt(TextChunks&& other) {
    if (chunks_.empty()) {
        *this = std::move(other);
        return;
    }
    // next_ stays in our own chunk, which is then no longer the last.
    for (auto& chunk : other.chunks_) chunks_.push_back(std::move(chunk));
    // Resets other's next_ and room_ too, or its next put() could write into a chunk we now own.
    other = TextChunks();
}

}  // namespace quillmesh::core::install
