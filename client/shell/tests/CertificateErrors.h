#pragma once

// The engine's certificate-refusal texts as the tests build them: a prefix and the
// certificate's JSON, for the wrapper's parsing table and the dialog's tests.

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace testcerts {

inline const QString kSha =
    QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
inline const QString kOtherSha =
    QStringLiteral("fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210");

inline QString certError(const char* prefix, const QJsonObject& object) {
    return QString::fromUtf8(prefix) +
           QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// A self-signed certificate as the engine describes it.
inline QJsonObject certificate() {
    return {{"sha256", kSha},
            {"subject", "CN=nas.local,O=Home"},
            {"issuer", "CN=nas.local,O=Home"},
            {"notBefore", "2026-01-02T03:04:05Z"},
            {"notAfter", "2027-01-02T03:04:05Z"},
            {"host", "127.0.0.1"},
            {"reason", "self-signed certificate"},
            {"code", 18}};
}

}  // namespace testcerts
