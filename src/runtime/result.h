// The library's one error value and the Result<T> every device operation returns.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace velmo {

// An error carries a formatted message and, optionally, the lower error it wraps.
class Error {
  public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    // The cause moves into a shared const Error, so copies of an Error share one unchangeable
    // chain instead of duplicating it.
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    template <typename... Args>
    static Error format(fmt::format_string<Args...> f, Args&&... args) {
        return Error(fmt::format(f, std::forward<Args>(args)...));
    }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // Wrap this error under a new message.
    Error context(std::string message) const { return Error(std::move(message), *this); }

    // "message: cause: cause's cause" — for log lines that show the whole chain.
    std::string chain() const {
        std::string out = message_;
        // Follows cause links until one is null. For example, Error("open failed").context("init")
        // gives "init: open failed".
        for (const Error* c = cause(); c != nullptr; c = c->cause()) {
            out += ": ";
            out += c->message();
        }
        return out;
    }

  private:
    std::string message_;
    // Null when nothing is wrapped.
    std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
  public:
    // Both constructors are implicit, so a function returning Result<T> can return either a T or
    // an Error directly.
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Precondition: ok(). On an error, std::get throws std::bad_variant_access.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }
    T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

  private:
    // Index 0 holds the value and index 1 the error; ok() tests only the index.
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    // A default-constructed Status is success.
    Result() = default;
    Result(Error error) : err_(std::move(error)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Precondition: !ok(). On success the optional is empty.
    const Error& error() const { return *err_; }

  private:
    std::optional<Error> err_;
};

using Status = Result<void>;

}  // namespace velmo

// Propagate an error from a Result-returning expression; bind its value otherwise.
#define VELMO_CONCAT_INNER(a, b) a##b
#define VELMO_CONCAT(a, b) VELMO_CONCAT_INNER(a, b)
// Not wrapped in do-while, so `decl` stays in scope after the macro. The enclosing function must
// return something constructible from Error.
#define VELMO_TRY_IMPL(tmp, decl, expr) \
    auto tmp = (expr);                  \
    if (!tmp.ok()) return tmp.error();  \
    decl = std::move(tmp).value()
// The temporary takes the line number, for example velmo_try_42, so several VELMO_TRY on separate
// lines do not clash.
#define VELMO_TRY(decl, expr) VELMO_TRY_IMPL(VELMO_CONCAT(velmo_try_, __LINE__), decl, expr)
// Like VELMO_TRY but keeps no value, so it also works on a Status.
#define VELMO_CHECK(expr)                                    \
    do {                                                     \
        auto velmo_check_ = (expr);                          \
        if (!velmo_check_.ok()) return velmo_check_.error(); \
    } while (0)
