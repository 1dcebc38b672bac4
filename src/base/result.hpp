// Errors are values: every fallible operation returns a Result. The error is one English sentence.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vx {

// Holds either a value or an error sentence, so a function can return either one directly through
// the implicit constructors. Callers test ok() first and then read value() or error(), or hand the
// error on with take_error(); the void form stores just an optional error, and empty means
// success.
struct Error {
    std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Calling this on an error throws std::bad_variant_access, because std::get checks which
    // alternative is held.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(v_).message; }
    Error take_error() && { return std::get<1>(std::move(v_)); }

    T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : e_(std::move(e)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Precondition: !ok(). Dereferencing the empty optional of a success is undefined, with no
    // exception as in the general form.
    const std::string& error() const { return e_->message; }
    Error take_error() && { return std::move(*e_); }

private:
    std::optional<Error> e_;
};

inline Result<void> ok() { return {}; }

}  // namespace vx
