/*
 * Builds the value tree bottom up: a container takes finished children and keeps them behind a
 * shared pointer to const, so copying it shares the subtree. Its totals are added up once, as it
 * is built. AnyMap holds its entries in order and finds them through an index of positions.
 */
#include "yaml/any.h"

namespace quillmesh::yaml {

void AnyMap::set(const std::string& key, Any value) {
    auto it = index_.find(key);
    if (it != index_.end()) {
        entries[it->second].second = std::move(value);
        return;
    }
    // The size before the append is the position the new entry takes, so this comes before
    // emplace_back.
    index_.emplace(key, entries.size());
    entries.emplace_back(key, std::move(value));
}

const Any* AnyMap::find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries[it->second].second;
}

Any Any::boolean(bool b) {
    Any a;
    a.kind_ = Kind::Bool;
    a.b_ = b;
    return a;
}

Any Any::string(std::string s) {
    Any a;
    a.kind_ = Kind::String;
    a.text_bytes_ = s.size();
    a.s_ = std::move(s);
    return a;
}

Any Any::uint(uint64_t u) {
    Any a;
    a.kind_ = Kind::UInt;
    a.u_ = u;
    return a;
}

Any Any::sint(int64_t i) {
    Any a;
    a.kind_ = Kind::Int;
    a.i_ = i;
    return a;
}

Any Any::real(double f) {
    Any a;
    a.kind_ = Kind::Float;
    a.f_ = f;
    return a;
}

namespace {
uint64_t add_weight(uint64_t a, uint64_t b) {
    // Stops at UINT64_MAX instead of wrapping: shared containers nested in each other can double
    // the total at each level, and a wrapped sum would look small.
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
}  // namespace

Any Any::array(std::vector<Any> items) {
    Any a;
    a.kind_ = Kind::Array;
    for (const auto& item : items) {
        a.weight_ = add_weight(a.weight_, item.weight_);
        a.text_bytes_ = add_weight(a.text_bytes_, item.text_bytes_);
    }
    a.arr_ = std::make_shared<const std::vector<Any>>(std::move(items));
    return a;
}

Any Any::map(AnyMap m) {
    Any a;
    a.kind_ = Kind::Map;
    // The map itself weighs 1, and keys add text but no nodes: {ab: "xyz"} has weight 2 and 5 text
    // bytes.
    for (const auto& entry : m.entries) {
        a.weight_ = add_weight(a.weight_, entry.second.weight_);
        a.text_bytes_ =
            add_weight(add_weight(a.text_bytes_, entry.first.size()), entry.second.text_bytes_);
    }
    a.map_ = std::make_shared<const AnyMap>(std::move(m));
    return a;
}

const std::vector<Any>& Any::as_array() const {
    static const std::vector<Any> empty;
    return arr_ ? *arr_ : empty;
}

const AnyMap& Any::as_map() const {
    static const AnyMap empty;
    return map_ ? *map_ : empty;
}

}  // namespace quillmesh::yaml
