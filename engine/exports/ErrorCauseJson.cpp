/*
 * Turns a myutils::Error into the compact JSON text a caller reads, and keeps each thread's latest
 * failure per handle. Kinds, causes and steps are named from small fixed pair tables searched
 * linearly by lookup. An error whose own cause is unknown first borrows one from its kind through
 * kCauseOfKind. RememberOutcome stores or clears a handle's entry, and LastErrorJson serializes
 * the stored error only when asked.
 */
#include "exports/ErrorCauseJson.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

namespace exports {
namespace {

using myutils::ErrorCause;
using myutils::ErrorKind;
using myutils::ErrorStep;

// The names of ravlin.h; a cause or step missing here would go out as "other" or "".
constexpr std::pair<ErrorCause, std::string_view> kCauseNames[] = {
    {ErrorCause::kSshServer, "ssh-server"},
    {ErrorCause::kPlainGreetingOnTlsPort, "plain-greeting-on-tls-port"},
    {ErrorCause::kTlsOnPlainPort, "tls-on-plain-port"},
    {ErrorCause::kNoGreeting, "no-greeting"},
    {ErrorCause::kUserRefused, "user-refused"},
    {ErrorCause::kPasswordRefused, "password-refused"},
    {ErrorCause::kAnonymousRefused, "anonymous-refused"},
    {ErrorCause::kTooManyConnections, "too-many-connections"},
    {ErrorCause::kHostNotFound, "host-not-found"},
    {ErrorCause::kConnectionRefused, "connection-refused"},
    {ErrorCause::kNoRoute, "no-route"},
    {ErrorCause::kConnectTimeout, "connect-timeout"},
    {ErrorCause::kAuthTlsRefused, "auth-tls-refused"},
    {ErrorCause::kTlsSessionReuseRequired, "tls-session-reuse-required"},
    {ErrorCause::kTlsHandshakeFailed, "tls-handshake-failed"},
    {ErrorCause::kCertificate, "certificate"},
    {ErrorCause::kDataConnectionFailed, "data-connection-failed"},
    {ErrorCause::kProxyUnreachable, "proxy-unreachable"},
    {ErrorCause::kProxyAuthFailed, "proxy-auth-failed"},
    {ErrorCause::kProxyRefusedTarget, "proxy-refused-target"},
    {ErrorCause::kConnectionLost, "connection-lost"},
    {ErrorCause::kServerRefused, "server-refused"},
    {ErrorCause::kVerificationFailed, "verification-failed"},
    {ErrorCause::kLocalFile, "local-file"},
    {ErrorCause::kCancelled, "cancelled"},
};

// A kind with no row here goes out as category "other".
constexpr std::pair<ErrorKind, std::string_view> kKindNames[] = {
    {ErrorKind::kOther, "other"},
    {ErrorKind::kNetwork, "network"},
    {ErrorKind::kCertificate, "certificate"},
    {ErrorKind::kReply, "reply"},
    {ErrorKind::kLocal, "local"},
    {ErrorKind::kCancelled, "cancelled"},
};

// What an error without a cause of its own says, from its kind alone.
constexpr std::pair<ErrorKind, ErrorCause> kCauseOfKind[] = {
    {ErrorKind::kNetwork, ErrorCause::kConnectionLost},
    {ErrorKind::kReply, ErrorCause::kServerRefused},
    {ErrorKind::kCertificate, ErrorCause::kCertificate},
    {ErrorKind::kLocal, ErrorCause::kLocalFile},
    {ErrorKind::kCancelled, ErrorCause::kCancelled},
};

// A step with no row goes out as an empty "step" string, the fallback ErrorCauseJson passes.
constexpr std::pair<ErrorStep, std::string_view> kStepNames[] = {
    {ErrorStep::kResolve, "resolve"},   {ErrorStep::kConnect, "connect"},
    {ErrorStep::kProxy, "proxy"},       {ErrorStep::kGreeting, "greeting"},
    {ErrorStep::kTls, "tls"},           {ErrorStep::kLogon, "logon"},
    {ErrorStep::kFeatures, "features"}, {ErrorStep::kList, "list"},
    {ErrorStep::kData, "data"},         {ErrorStep::kTransfer, "transfer"},
    {ErrorStep::kVerify, "verify"},     {ErrorStep::kLocal, "local"},
};

// Linear scan that returns the value of the first row whose key matches, or fallback when no row
// does; the tables are short enough that a map would gain nothing.
template <typename Key, typename Value, size_t N>
Value lookup(const std::pair<Key, Value> (&table)[N], Key key, Value fallback) {
    for (const auto& [k, v] : table) {
        if (k == key)
            return v;
    }
    return fallback;
}

std::string_view causeName(const myutils::Error& error) {
    // Example: cause kUnknown with kind kReply becomes kServerRefused and is named
    // "server-refused"; kind kOther has no row in kCauseOfKind, so the cause stays kUnknown, which
    // kCauseNames lacks, and the name is "other".
    ErrorCause cause = error.cause();
    if (cause == ErrorCause::kUnknown)
        cause = lookup(kCauseOfKind, error.kind(), ErrorCause::kUnknown);
    return lookup(kCauseNames, cause, std::string_view("other"));
}

// Per thread, per handle: a caller's threads do not see each other's failures.
thread_local std::unordered_map<uintptr_t, myutils::Error> tLastErrors;

}  // namespace

std::string ErrorCauseJson(const myutils::Error& error) {
    const myutils::Diagnosis& d = error.diagnosis();
    nlohmann::json json = {
        {"category", lookup(kKindNames, error.kind(), std::string_view("other"))},
        {"code", error.replyCode()},
        {"cause", causeName(error)},
        {"step", lookup(kStepNames, d.step, std::string_view())},
        {"address", d.address},
        {"proxy", d.proxy},
        {"reply", d.reply},
        {"transcript", d.transcript},
    };
    // A server's bytes need not be UTF-8; they are shown replaced rather than refused.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A failure overwrites any earlier one for the same handle; a success erases the entry, so
// LastErrorJson then returns "".
void RememberOutcome(uintptr_t handle, std::optional<myutils::Error> error) {
    if (error)
        tLastErrors.insert_or_assign(handle, std::move(*error));
    else
        tLastErrors.erase(handle);
}

std::string LastErrorJson(uintptr_t handle) {
    // Entries made on other threads are invisible here because the map is thread_local.
    auto found = tLastErrors.find(handle);
    return found == tLastErrors.end() ? std::string() : ErrorCauseJson(found->second);
}

}  // namespace exports
