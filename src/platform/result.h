// The value-or-error record that core functions return instead of throwing.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quillmesh {

struct Error {
    std::string message;
    int code = 0;
};

// E is the error record: Error unless a layer carries more (a status to answer with). A result
// dropped unread does not compile: a step that failed is never taken for done.
template <class T, class E = Error>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::move(value)) {}
    Result(E error) : v_(std::move(error)) {}

    static Result failure(std::string message, int code = 0) {
        return Result(Error{std::move(message), code});
    }

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

    const E& error() const { return std::get<1>(v_); }
    const std::string& message() const { return error().message; }

  private:
    std::variant<T, E> v_;
};

// For operations that produce nothing but may fail.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() {
    return Status(Unit{});
}

}  // namespace quillmesh
