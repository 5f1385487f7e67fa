// A string-keyed map that iterates in insertion order; setting a key again replaces the
// value in place, erasing removes it from the iteration.
#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmesh::core::catalog {

// Keeps the entries in a vector, which gives the iteration order, and a hash index from each key
// to its position there. The two must always agree, so set and erase change both. A pointer from
// find lasts until a new key is set or an entry is erased, since either can move the entries.
template <class V>
class OrderedMap {
  public:
    void set(const std::string& key, V value) {
        auto it = index_.find(key);
        if (it != index_.end()) {
            entries_[it->second].second = std::move(value);
            return;
        }
        // size() is read before the append, so it is the position the new entry will get.
        index_.emplace(key, entries_.size());
        entries_.emplace_back(key, std::move(value));
    }
    const V* find(const std::string& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? nullptr : &entries_[it->second].second;
    }
    bool contains(const std::string& key) const { return index_.count(key) != 0; }
    void erase(const std::string& key) {
        auto it = index_.find(key);
        if (it == index_.end()) return;
        entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(it->second));
        // Erasing shifts later entries down: without "a", "b" and "c" move from 1 and 2 to 0 and
        // 1. The index is therefore rebuilt, at a cost that grows with the map.
        index_.clear();
        for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
    }
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

  private:
    std::vector<std::pair<std::string, V>> entries_;
    std::unordered_map<std::string, size_t> index_;
};

}  // namespace quillmesh::core::catalog
