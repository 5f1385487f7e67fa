#include "core/install/text_chunks.h"

#include <algorithm>
#include <cstring>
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

std::string_view TextChunks::put(std::initializer_list<std::string_view> parts) {
    size_t n = 0;
    for (auto p : parts) n += p.size();
    if (n > room_) {
        size_t size = std::max<size_t>(n, chunks_.empty() ? 4 * 1024 : 64 * 1024);
        chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
        next_ = chunks_.back().get();
        room_ = size;
    }
    char* at = next_;
    for (auto p : parts) {
        if (!p.empty()) std::memcpy(next_, p.data(), p.size());
        next_ += p.size();
    }
    room_ -= n;
    return {at, n};
}

void TextChunks::adopt(TextChunks&& other) {
    if (chunks_.empty()) {
        *this = std::move(other);
        return;
    }
    for (auto& chunk : other.chunks_) chunks_.push_back(std::move(chunk));
    other = TextChunks();
}

}  // namespace quillmesh::core::install
