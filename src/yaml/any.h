// The reader's value tree: what one YAML document turns into before it becomes JSON.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmesh::yaml {

class Any;

// A map that keeps insertion order; setting a key again replaces the value in place.
struct AnyMap {
    std::vector<std::pair<std::string, Any>> entries;

    void set(const std::string& key, Any value);
    const Any* find(const std::string& key) const;
    size_t size() const;  // out of line: Any is not complete here

  private:
    std::unordered_map<std::string, size_t> index_;
};

class Any {
  public:
    enum class Kind { Null, Bool, String, UInt, Int, Float, Array, Map };

    Any() = default;
    static Any null() { return Any(); }
    static Any boolean(bool b);
    static Any string(std::string s);
    static Any uint(uint64_t u);
    static Any sint(int64_t i);
    static Any real(double f);
    static Any array(std::vector<Any> items);
    static Any map(AnyMap m);

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool as_bool() const { return b_; }
    const std::string& as_string() const { return s_; }
    uint64_t as_uint() const { return u_; }
    int64_t as_int() const { return i_; }
    double as_float() const { return f_; }
    // Containers are shared between copies: an alias and its anchor hold the same value.
    const std::vector<Any>& as_array() const;
    const AnyMap& as_map() const;
    // Number of nodes the value stands for once written out, shared parts counted each time.
    uint64_t weight() const { return weight_; }
    // Bytes of text (strings and keys) the value stands for once written out, counted the same way.
    uint64_t text_bytes() const { return text_bytes_; }

  private:
    Kind kind_ = Kind::Null;
    bool b_ = false;
    std::string s_;
    uint64_t u_ = 0;
    int64_t i_ = 0;
    double f_ = 0;
    uint64_t weight_ = 1;
    uint64_t text_bytes_ = 0;
    std::shared_ptr<const std::vector<Any>> arr_;
    std::shared_ptr<const AnyMap> map_;
};

inline size_t AnyMap::size() const {
    return entries.size();
}

}  // namespace quillmesh::yaml
