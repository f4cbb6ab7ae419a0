#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace myutils {

// What kind of failure an error is, for the callers that act on it rather than show it.
enum class ErrorKind {
    // Not classified any further.
    kOther,
    // The connection broke or could not be made (reads, writes, dials, deadlines): the
    // reconnection logic retries only these.
    kNetwork,
    // The server's certificate was refused (not trusted, or not the pinned one): only the
    // user can decide about it, so it is never retried.
    kCertificate,
    // The server answered with a reply that refuses the command; the error's replyCode says
    // which.
    kReply,
    // Something on this machine failed (a file, a setting), not the server or the network.
    kLocal,
    // The user or the program called the work off (a cancel, a log-off): nothing to retry and
    // nothing to report as a fault.
    kCancelled,
};

// What went wrong, as far as the engine could tell from what happened on the wire, for the
// program to explain in words. kUnknown leaves it to the kind and the reply code. The C
// interface names each one (RAVLIN_DO_LAST_ERROR); the names are in one table beside it.
enum class ErrorCause {
    kUnknown,
    kSshServer,
    kPlainGreetingOnTlsPort,
    kTlsOnPlainPort,
    kNoGreeting,
    kUserRefused,
    kPasswordRefused,
    kAnonymousRefused,
    kTooManyConnections,
    kHostNotFound,
    kConnectionRefused,
    kNoRoute,
    kConnectTimeout,
    kAuthTlsRefused,
    kTlsSessionReuseRequired,
    kTlsHandshakeFailed,
    kCertificate,
    kDataConnectionFailed,
    kProxyUnreachable,
    kProxyAuthFailed,
    kProxyRefusedTarget,
    kConnectionLost,
    kServerRefused,
    kVerificationFailed,
    kLocalFile,
    kCancelled,
};

// The engine's one error value: an English text, its kind and the reply code of the server's
// answer it came from (0 when none did). Callers decide on the kind and the code; the text
// is for people.
class Error {
  public:
    explicit Error(std::string text, bool isNetwork = false)
        : _text(std::move(text)), _kind(isNetwork ? ErrorKind::kNetwork : ErrorKind::kOther) {}
    Error(std::string text, ErrorKind kind, int replyCode = 0)
        : _text(std::move(text)), _kind(kind), _replyCode(replyCode) {}

    static Error Network(std::string text) { return Error(std::move(text), ErrorKind::kNetwork); }
    static Error Certificate(std::string text) {
        return Error(std::move(text), ErrorKind::kCertificate);
    }
    static Error Reply(std::string text, int replyCode) {
        return Error(std::move(text), ErrorKind::kReply, replyCode);
    }
    static Error Local(std::string text) { return Error(std::move(text), ErrorKind::kLocal); }
    static Error Cancelled(std::string text) {
        return Error(std::move(text), ErrorKind::kCancelled);
    }

    const std::string& text() const { return _text; }
    ErrorKind kind() const { return _kind; }
    // The code of the server reply the error came from (421, 425, 530, ...); 0 when it did
    // not come from a reply.
    int replyCode() const { return _replyCode; }
    bool isNetwork() const { return _kind == ErrorKind::kNetwork; }
    bool isCertificate() const { return _kind == ErrorKind::kCertificate; }
    bool isCancelled() const { return _kind == ErrorKind::kCancelled; }

    ErrorCause cause() const { return _cause; }
    // Returns a copy that names what went wrong.
    Error withCause(ErrorCause cause) const {
        Error copy = *this;
        copy._cause = cause;
        return copy;
    }

    // Returns a copy whose text is "context: text", keeping the kind, the reply code and the
    // cause.
    Error withContext(std::string_view context) const {
        Error copy = *this;
        copy._text = std::string(context) + ": " + _text;
        return copy;
    }

  private:
    std::string _text;
    ErrorKind _kind;
    int _replyCode = 0;
    ErrorCause _cause = ErrorCause::kUnknown;
};

// The code at the start of a server reply ("425 Can't open data connection" gives 425); 0
// when the text does not start with three digits.
inline int ReplyCodeOf(std::string_view reply) {
    if (reply.size() < 3)
        return 0;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (reply[i] < '0' || reply[i] > '9')
            return 0;
        code = code * 10 + (reply[i] - '0');
    }
    return code;
}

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
