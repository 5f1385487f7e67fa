// The value-or-error record that core functions return instead of throwing.
#pragma once

#include <atomic>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillmesh {

struct Error {
    std::string message;
    int code = 0;
};

// Where a failure was made: the file and line of the code that made it. (std::source_location
// does the same, but clang 14, which builds the fuzz targets and checks src/, lacks it with the
// standard library of GCC 12.) here() in a default argument is the caller's place.
struct MadeAt {
    const char* file = "";
    unsigned line = 0;
    static constexpr MadeAt here(const char* file = __builtin_FILE(),
                                 unsigned line = __builtin_LINE()) noexcept {
        return MadeAt{file, line};
    }
};

namespace result_detail {

// Says "internal error: a failure was dropped at <file>:<line>: <error>" (to the reporter set
// below, else on standard error) and aborts.
[[noreturn]] void dropped(MadeAt where, std::string_view error) noexcept;

// The duty to look at a failure, kept by a record that holds one: where the failure was made,
// and whether anybody asked. A copy (or move) takes the duty over: the copy is a failure
// nobody has looked at yet, however often the original was, and the original counts as
// looked at. The record calls settle() with its failure before the failure goes
// (destruction, assignment).
class Duty {
  public:
    Duty() = default;
    explicit Duty(MadeAt where) noexcept : where_(where) {}
    Duty(const Duty& other) noexcept : where_(other.where_) { other.look(); }
    Duty& operator=(const Duty& other) noexcept {
        where_ = other.where_;
        looked_.store(false, std::memory_order_relaxed);
        other.look();
        return *this;
    }
    void look() const noexcept { looked_.store(true, std::memory_order_relaxed); }
    void settle(bool failed, std::string_view error) const noexcept {
        // A throw that unwinds through is its own report of the failed step.
        if (failed && !looked_.load(std::memory_order_relaxed) && std::uncaught_exceptions() == 0)
            dropped(where_, error);
    }

  private:
    MadeAt where_;
    // Relaxed atomic: a record shared read-only between threads may be looked at by several.
    mutable std::atomic<bool> looked_{false};
};

}  // namespace result_detail

// Where the line of a dropped failure goes before the process aborts (serve: its log); null
// for standard error. The reporter must not allocate a result of its own.
using DroppedFailureReporter = void (*)(std::string_view line) noexcept;
void set_dropped_failure_reporter(DroppedFailureReporter reporter) noexcept;

// E is the error record: Error unless a layer carries more (a status to answer with).
//
// A result must be looked at: a failure destroyed (or overwritten) while nobody asked for it
// (ok(), operator bool, error(), message(), value_or, a move or copy into another result, or
// ignore("why")) aborts the process, naming where the failure was made. A dropped failure is
// a false success; a loud stop is the better of the two. A copy or move takes over the duty
// to look: the new result must be looked at, whatever was done with the old one.
template <class T, class E = Error>
class [[nodiscard]] [[gnu::warn_unused]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E error, MadeAt where = MadeAt::here())
        : v_(std::in_place_index<1>, std::move(error)), duty_(where) {}

    static Result failure(std::string message, int code = 0, MadeAt where = MadeAt::here()) {
        return Result(E{std::move(message), code}, where);
    }

    Result(Result&&) = default;
    Result(const Result&) = default;
    Result& operator=(Result&& other) noexcept(
        std::is_nothrow_move_assignable_v<std::variant<T, E>>) {
        if (this == &other) return *this;
        settle();
        v_ = std::move(other.v_);
        duty_ = other.duty_;
        return *this;
    }
    Result& operator=(const Result& other) {
        if (this == &other) return *this;
        settle();
        v_ = other.v_;
        duty_ = other.duty_;
        return *this;
    }
    ~Result() { settle(); }

    [[nodiscard]] bool ok() const {
        duty_.look();
        return v_.index() == 0;
    }
    [[nodiscard]] explicit operator bool() const { return ok(); }

    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    // Decides on success: the failure is looked at and replaced by the fallback.
    [[nodiscard]] T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

    [[nodiscard]] const E& error() const {
        duty_.look();
        return std::get<1>(v_);
    }
    [[nodiscard]] const std::string& message() const { return error().message; }

    // Drops a failure on purpose; `why` says what losing it costs nobody (the suite lists
    // every call with its reason).
    template <std::size_t N>
    void ignore(const char (&)[N]) const {
        static_assert(N > 1, "say why the failure changes nothing");
        duty_.look();
    }

  private:
    void settle() const noexcept {
        if (v_.index() == 1) duty_.settle(true, std::get<1>(v_).message);
    }

    std::variant<T, E> v_;
    result_detail::Duty duty_;
};

// For operations that produce nothing but may fail.
struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() {
    return Status(Unit{});
}

}  // namespace quillmesh
