#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace myutils {

// The engine's one error value: an English text and whether the failure came from the
// network (the reconnection logic retries only those).
class Error {
  public:
    explicit Error(std::string text, bool isNetwork = false)
        : _text(std::move(text)), _isNetwork(isNetwork) {}

    static Error Network(std::string text) { return Error(std::move(text), true); }

    const std::string& text() const { return _text; }
    bool isNetwork() const { return _isNetwork; }

    // Returns a copy whose text is "context: text", keeping the network flag.
    Error withContext(std::string_view context) const {
        return Error(std::string(context) + ": " + _text, _isNetwork);
    }

  private:
    std::string _text;
    bool _isNetwork;
};

// A value or an error. Test with `if (!r) return r.error();`.
template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : _state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : _state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return _state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(_state); }
    const T& value() const& { return std::get<0>(_state); }
    T&& value() && { return std::get<0>(std::move(_state)); }
    const Error& error() const { return std::get<1>(_state); }

  private:
    std::variant<T, Error> _state;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : _error(std::move(error)) {}

    bool ok() const { return !_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *_error; }

  private:
    std::optional<Error> _error;
};

using Status = Result<void>;

}  // namespace myutils
