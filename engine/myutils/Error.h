#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace myutils {

// What kind of failure an error is, for the callers that act on it rather than show it.
enum class ErrorKind {
    kOther,
    // The connection broke or could not be made (reads, writes, dials, deadlines): the
    // reconnection logic retries only these.
    kNetwork,
    // The server's certificate was refused (not trusted, or not the pinned one): only the
    // user can decide about it, so it is never retried.
    kCertificate,
};

// The engine's one error value: an English text and its kind.
class Error {
  public:
    explicit Error(std::string text, bool isNetwork = false)
        : _text(std::move(text)), _kind(isNetwork ? ErrorKind::kNetwork : ErrorKind::kOther) {}
    Error(std::string text, ErrorKind kind) : _text(std::move(text)), _kind(kind) {}

    static Error Network(std::string text) { return Error(std::move(text), ErrorKind::kNetwork); }
    static Error Certificate(std::string text) {
        return Error(std::move(text), ErrorKind::kCertificate);
    }

    const std::string& text() const { return _text; }
    ErrorKind kind() const { return _kind; }
    bool isNetwork() const { return _kind == ErrorKind::kNetwork; }
    bool isCertificate() const { return _kind == ErrorKind::kCertificate; }

    // Returns a copy whose text is "context: text", keeping the kind.
    Error withContext(std::string_view context) const {
        return Error(std::string(context) + ": " + _text, _kind);
    }

  private:
    std::string _text;
    ErrorKind _kind;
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
