/*
 * Turns a FailureCause from the engine into the user's words. A table maps each cause to its
 * title, text and fix language keys, and to the FailureCause field that fills the text's %1;
 * explain looks up the row, translates the keys and fills %1. explains decides whether those words
 * add anything to the error text. explainTaskError uses both for a finished task's row and falls
 * back to the task's status text. failureDetails stacks the raw error, the server's last reply and
 * the transcript for a Details view; the texts come from uiText, so they are in the language
 * current at the call.
 */
#include "shell/Explanations.h"

#include <QStringList>
#include <iterator>

#include "shell/TaskInfo.h"
#include "shell/Translator.h"

namespace {

using Cause = FailureCause::Cause;
using Argument = ExplanationKeys::Argument;

// One row per cause, in the order of TARNWICK_FAILURE_CAUSES, with Other's row last because keysOf
// falls back to the last row. The argument column says which FailureCause field takes the place of
// %1 in the text.
const ExplanationKeys kExplanations[] = {
    {Cause::SshServer, "TI_CauseSshServer", "LB_CauseSshServer", "LB_CauseSshServerFix",
     Argument::None},
    {Cause::PlainGreetingOnTlsPort, "TI_CausePlainGreetingOnTlsPort",
     "LB_CausePlainGreetingOnTlsPort", "LB_CausePlainGreetingOnTlsPortFix", Argument::Address},
    {Cause::TlsOnPlainPort, "TI_CauseTlsOnPlainPort", "LB_CauseTlsOnPlainPort",
     "LB_CauseTlsOnPlainPortFix", Argument::Address},
    {Cause::NoGreeting, "TI_CauseNoGreeting", "LB_CauseNoGreeting", "LB_CauseNoGreetingFix",
     Argument::Address},
    {Cause::UserRefused, "TI_CauseUserRefused", "LB_CauseUserRefused", "LB_CauseUserRefusedFix",
     Argument::None},
    {Cause::PasswordRefused, "TI_CausePasswordRefused", "LB_CausePasswordRefused",
     "LB_CausePasswordRefusedFix", Argument::None},
    {Cause::AnonymousRefused, "TI_CauseAnonymousRefused", "LB_CauseAnonymousRefused",
     "LB_CauseAnonymousRefusedFix", Argument::None},
    {Cause::TooManyConnections, "TI_CauseTooManyConnections", "LB_CauseTooManyConnections",
     "LB_CauseTooManyConnectionsFix", Argument::None},
    {Cause::HostNotFound, "TI_CauseHostNotFound", "LB_CauseHostNotFound", "LB_CauseHostNotFoundFix",
     Argument::Host},
    {Cause::ConnectionRefused, "TI_CauseConnectionRefused", "LB_CauseConnectionRefused",
     "LB_CauseConnectionRefusedFix", Argument::Address},
    {Cause::NoRoute, "TI_CauseNoRoute", "LB_CauseNoRoute", "LB_CauseNoRouteFix", Argument::Address},
    {Cause::ConnectTimeout, "TI_CauseConnectTimeout", "LB_CauseConnectTimeout",
     "LB_CauseConnectTimeoutFix", Argument::Address},
    {Cause::AuthTlsRefused, "TI_CauseAuthTlsRefused", "LB_CauseAuthTlsRefused",
     "LB_CauseAuthTlsRefusedFix", Argument::None},
    {Cause::TlsSessionReuseRequired, "TI_CauseTlsSessionReuseRequired",
     "LB_CauseTlsSessionReuseRequired", "LB_CauseTlsSessionReuseRequiredFix", Argument::None},
    {Cause::TlsHandshakeFailed, "TI_CauseTlsHandshakeFailed", "LB_CauseTlsHandshakeFailed",
     "LB_CauseTlsHandshakeFailedFix", Argument::Address},
    {Cause::Certificate, "TI_CauseCertificate", "LB_CauseCertificate", "LB_CauseCertificateFix",
     Argument::None},
    {Cause::DataConnectionFailed, "TI_CauseDataConnectionFailed", "LB_CauseDataConnectionFailed",
     "LB_CauseDataConnectionFailedFix", Argument::None},
    {Cause::ProxyUnreachable, "TI_CauseProxyUnreachable", "LB_CauseProxyUnreachable",
     "LB_CauseProxyUnreachableFix", Argument::Proxy},
    {Cause::ProxyAuthFailed, "TI_CauseProxyAuthFailed", "LB_CauseProxyAuthFailed",
     "LB_CauseProxyAuthFailedFix", Argument::Proxy},
    {Cause::ProxyRefusedTarget, "TI_CauseProxyRefusedTarget", "LB_CauseProxyRefusedTarget",
     "LB_CauseProxyRefusedTargetFix", Argument::Proxy},
    {Cause::ConnectionLost, "TI_CauseConnectionLost", "LB_CauseConnectionLost",
     "LB_CauseConnectionLostFix", Argument::Address},
    {Cause::ServerRefused, "TI_CauseServerRefused", "LB_CauseServerRefused",
     "LB_CauseServerRefusedFix", Argument::Code},
    {Cause::VerificationFailed, "TI_CauseVerificationFailed", "LB_CauseVerificationFailed",
     "LB_CauseVerificationFailedFix", Argument::None},
    {Cause::LocalFile, "TI_CauseLocalFile", "LB_CauseLocalFile", "LB_CauseLocalFileFix",
     Argument::None},
    {Cause::Cancelled, "TI_CauseCancelled", "LB_CauseCancelled", "LB_CauseCancelledFix",
     Argument::None},
    {Cause::Other, "TI_CauseOther", "LB_CauseOther", "LB_CauseOtherFix", Argument::None},
};

// A linear search over the 26 rows; a cause with no row gets the last row, Other's, so every
// lookup yields a row.
const ExplanationKeys& keysOf(Cause cause) {
    for (const ExplanationKeys& row : kExplanations) {
        if (row.cause == cause)
            return row;
    }
    return kExplanations[std::size(kExplanations) - 1];
}

// Language keys are plain ASCII names, read as Latin-1 before the lookup in the current language.
QString text(const char* key) {
    return uiText(QString::fromLatin1(key));
}

// The value the explanation names, or nothing when the engine did not tell it.
QString argumentOf(const FailureCause& cause, Argument argument) {
    switch (argument) {
        case Argument::Address:
            return cause.address;
        case Argument::Host:
            return cause.host();
        case Argument::Proxy:
            return cause.proxy;
        case Argument::Code:
            // A code of 0 or below means no reply caused the failure, so no value is given and
            // explain falls back to Other's text.
            return cause.code > 0 ? QString::number(cause.code) : QString();
        case Argument::None:
            break;
    }
    return {};
}

}  // namespace

std::span<const ExplanationKeys> explanationKeys() {
    return kExplanations;
}

Explanation explain(const FailureCause& cause) {
    const ExplanationKeys& keys = keysOf(cause.cause);
    Explanation out{text(keys.titleKey), text(keys.textKey), text(keys.fixKey)};
    // The argument decides the fill. A value that is known replaces %1, so HostNotFound with
    // address "[::1]:990" puts "::1" into the text. A missing reply code swaps in Other's whole
    // text. A missing address, host or proxy puts a generic phrase in place of %1.
    if (keys.argument != Argument::None) {
        const QString value = argumentOf(cause, keys.argument);
        if (!value.isEmpty()) {
            out.text = out.text.arg(value);
        } else if (keys.argument == Argument::Code) {
            // A refusal without a reply code says no more than any other failure.
            const ExplanationKeys& other = keysOf(Cause::Other);
            out.text = text(other.textKey);
        } else {
            // The translated text still holds its %1, so the words of LB_CauseTheServer go in
            // where the missing address, host or proxy would be.
            out.text = out.text.arg(text("LB_CauseTheServer"));
        }
    }
    return out;
}

bool explains(const FailureCause& cause) {
    return cause.cause != Cause::Cancelled && cause.cause != Cause::Other;
}

// An empty error means the task did not fail, so its status text stands unchanged.
QString explainTaskError(const TaskInfo& ti) {
    if (ti.error.isEmpty())
        return ti.statusText();
    // errorCause holds the engine's JSON for the task's failure. JSON that cannot be parsed, a
    // cancel and Other all leave the row with the status text rather than a generic explanation.
    const std::optional<FailureCause> cause = FailureCause::fromJson(ti.errorCause.toUtf8());
    if (!cause || !explains(*cause))
        return ti.statusText();
    return explain(*cause).text;
}

QString failureDetails(const QString& errorText, const FailureCause& cause) {
    QStringList parts{errorText};
    // The reply is added only when the error text does not already quote it, so a text ending in
    // "550 No such file" is not followed by the same line again.
    if (!cause.reply.isEmpty() && !errorText.contains(cause.reply))
        parts.append(cause.reply);
    // Transcript lines keep their "> " and "< " prefixes and go one per line; the parts are then
    // separated by blank lines.
    if (!cause.transcript.isEmpty())
        parts.append(cause.transcript.join(QLatin1Char('\n')));
    return parts.join(QStringLiteral("\n\n"));
}
