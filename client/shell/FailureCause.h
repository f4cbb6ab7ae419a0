#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

// The causes the engine names for a failure, one row each: the program's name and the
// engine's. The engine may add causes; one this program does not know reads as Other.
#define TARNWICK_FAILURE_CAUSES(X)                           \
    X(SshServer, "ssh-server")                               \
    X(PlainGreetingOnTlsPort, "plain-greeting-on-tls-port")  \
    X(TlsOnPlainPort, "tls-on-plain-port")                   \
    X(NoGreeting, "no-greeting")                             \
    X(UserRefused, "user-refused")                           \
    X(PasswordRefused, "password-refused")                   \
    X(AnonymousRefused, "anonymous-refused")                 \
    X(TooManyConnections, "too-many-connections")            \
    X(HostNotFound, "host-not-found")                        \
    X(ConnectionRefused, "connection-refused")               \
    X(NoRoute, "no-route")                                   \
    X(ConnectTimeout, "connect-timeout")                     \
    X(AuthTlsRefused, "auth-tls-refused")                    \
    X(TlsSessionReuseRequired, "tls-session-reuse-required") \
    X(TlsHandshakeFailed, "tls-handshake-failed")            \
    X(Certificate, "certificate")                            \
    X(DataConnectionFailed, "data-connection-failed")        \
    X(ProxyUnreachable, "proxy-unreachable")                 \
    X(ProxyAuthFailed, "proxy-auth-failed")                  \
    X(ProxyRefusedTarget, "proxy-refused-target")            \
    X(ConnectionLost, "connection-lost")                     \
    X(ServerRefused, "server-refused")                       \
    X(VerificationFailed, "verification-failed")             \
    X(LocalFile, "local-file")                               \
    X(Cancelled, "cancelled")                                \
    X(Other, "other")

// What the engine says went wrong in a failed call, a task or a connection test's step, read
// from its machine-readable form. The program decides on these fields, never on the words of
// an error text.
struct FailureCause {
#define TARNWICK_FAILURE_CAUSE_ENUM(name, engineName) name,
    enum class Cause { TARNWICK_FAILURE_CAUSES(TARNWICK_FAILURE_CAUSE_ENUM) };
#undef TARNWICK_FAILURE_CAUSE_ENUM
    enum class Category { Network, Reply, Certificate, Local, Cancelled, Other };

    Category category = Category::Other;
    int code = 0;  // the server's reply code that caused it, 0 when none did
    Cause cause = Cause::Other;
    QString step;            // "resolve", "connect", "proxy", "greeting", "tls", "logon", ... or ""
    QString address;         // the host and port tried ("ftp.example.com:21", "[::1]:990"), or ""
    QString proxy;           // the proxy in use ("socks5 127.0.0.1:1080"), or ""
    QString reply;           // the server's last reply line, or ""
    QStringList transcript;  // the last commands ("> ") and replies ("< "), passwords masked

    // The cause a JSON object of the engine describes; nothing for an empty text (the call
    // succeeded) or one that is not an object.
    static std::optional<FailureCause> fromJson(const QByteArray& json);
    // The cause the engine gave for the latest failure any engine call of this process
    // reported with exactly errorText (the error text of a logon, listing, mkdir, rename or
    // queueing), or nothing when no recent failure had that text. Any thread.
    static std::optional<FailureCause> ofError(const QString& errorText);

    // The engine's name of cause ("password-refused"), and the cause of a name (Other for a
    // name this program does not know).
    static QString causeName(Cause cause);
    static Cause causeFromName(const QString& name);
    // The host part of address, without brackets or port ("[::1]:990" gives "::1").
    QString host() const;
};

Q_DECLARE_METATYPE(FailureCause)

// One report of a connection test: a step started, passed, failed or was skipped.
struct TestStepReport {
    // In the order the steps run.
    enum class Step { Resolve, Connect, Greeting, Tls, Logon, Features, ListRoot, DataConnection };
    enum class State { Started, Passed, Failed, Skipped };

    Step step = Step::Resolve;
    State state = State::Started;
    int64_t elapsedMs = 0;              // the step's time so far
    QString text;                       // what the step found, or the failure's text
    std::optional<FailureCause> cause;  // on failure
};

Q_DECLARE_METATYPE(TestStepReport)
