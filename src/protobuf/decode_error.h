// The failure of decoding a message: a description and where it happened, as (message, field)
// pairs innermost first. Any failure discards the whole message.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/result.h"

namespace velmo::proto {

struct DecodeError {
    std::string description;
    std::vector<std::pair<std::string, std::string>> stack;

    // DecodeError { description: "…", stack: [("UMtrToMain", "bat_volt_resp")] }
    std::string to_string() const;
    // The library's error value carrying the same text.
    Error to_error() const { return Error(to_string()); }
    bool operator==(const DecodeError&) const = default;
};

// A decoded message or the reason there is none.
template <typename T>
class [[nodiscard]] DecodeResult {
  public:
    DecodeResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    DecodeResult(DecodeError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const DecodeError& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, DecodeError> v_;
};

}  // namespace velmo::proto

// "{}" and "{:?}" of a DecodeError: its text form.
template <>
struct fmt::formatter<velmo::proto::DecodeError, char> {
    constexpr auto parse(fmt::format_parse_context& ctx) {
        auto it = ctx.begin();
        while (it != ctx.end() && *it != '}') ++it;
        return it;
    }
    auto format(const velmo::proto::DecodeError& error, fmt::format_context& ctx) const {
        const std::string text = error.to_string();
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
