/*
 * Reads the engine's machine-readable failure report, a JSON object, into a FailureCause, and maps
 * cause names both ways. The cause table is expanded from the same TARNWICK_FAILURE_CAUSES list
 * that defines the enum, so each enum value carries exactly its engine name; the category table is
 * written out by hand. ofError asks the engine wrapper for the JSON it kept for an error text and
 * passes it to fromJson. host splits the host part out of an address such as "[::1]:990".
 */
#include "shell/FailureCause.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <string>

#include "shell/CRavlin.h"

namespace {

// Expanded from TARNWICK_FAILURE_CAUSES, so a row added there adds both the enum value and its
// name here.
const struct {
    FailureCause::Cause cause;
    const char* name;
} kCauseNames[] = {
#define TARNWICK_FAILURE_CAUSE_ROW(name, engineName) {FailureCause::Cause::name, engineName},
    TARNWICK_FAILURE_CAUSES(TARNWICK_FAILURE_CAUSE_ROW)
#undef TARNWICK_FAILURE_CAUSE_ROW
};

const struct {
    FailureCause::Category category;
    const char* name;
} kCategoryNames[] = {
    {FailureCause::Category::Network, "network"},         {FailureCause::Category::Reply, "reply"},
    {FailureCause::Category::Certificate, "certificate"}, {FailureCause::Category::Local, "local"},
    {FailureCause::Category::Cancelled, "cancelled"},     {FailureCause::Category::Other, "other"},
};

}  // namespace

std::optional<FailureCause> FailureCause::fromJson(const QByteArray& json) {
    if (json.isEmpty())
        return std::nullopt;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject object = document.object();
    FailureCause out;
    const QString category = object.value(QStringLiteral("category")).toString();
    // A category name that is missing or not in the table leaves the default Other; the names are
    // distinct, so at most one row matches.
    for (const auto& row : kCategoryNames) {
        if (category == QLatin1String(row.name))
            out.category = row.category;
    }
    // Missing keys read as 0, as empty strings or as an empty list, which the fields take as "not
    // told".
    out.code = object.value(QStringLiteral("code")).toInt();
    // An unknown or missing cause name reads as Other.
    out.cause = causeFromName(object.value(QStringLiteral("cause")).toString());
    out.step = object.value(QStringLiteral("step")).toString();
    out.address = object.value(QStringLiteral("address")).toString();
    out.proxy = object.value(QStringLiteral("proxy")).toString();
    out.reply = object.value(QStringLiteral("reply")).toString();
    for (const QJsonValue& line : object.value(QStringLiteral("transcript")).toArray())
        out.transcript.append(line.toString());
    return out;
}

std::optional<FailureCause> FailureCause::ofError(const QString& errorText) {
    if (errorText.isEmpty())
        return std::nullopt;
    // An empty answer, or one that is not a JSON object, gives nothing through fromJson.
    const std::string json = api::CRavlin::recentErrorCause(errorText.toStdString());
    return fromJson(QByteArray(json.data(), static_cast<qsizetype>(json.size())));
}

QString FailureCause::causeName(Cause cause) {
    for (const auto& row : kCauseNames) {
        if (row.cause == cause)
            return QString::fromLatin1(row.name);
    }
    return QStringLiteral("other");
}

FailureCause::Cause FailureCause::causeFromName(const QString& name) {
    for (const auto& row : kCauseNames) {
        if (name == QLatin1String(row.name))
            return row.cause;
    }
    return Cause::Other;
}

QString FailureCause::host() const {
    // "[::1]:990" gives "::1". An opening bracket with no closing one gives everything after the
    // bracket.
    if (address.startsWith(QLatin1Char('['))) {
        const qsizetype end = address.indexOf(QLatin1Char(']'));
        return end < 0 ? address.mid(1) : address.mid(1, end - 1);
    }
    // A bare IPv6 address has several colons and no port to strip.
    if (address.count(QLatin1Char(':')) != 1)
        return address;
    // Exactly one colon means host and port, so "ftp.example.com:21" gives "ftp.example.com"; an
    // address with no colon was already returned whole above.
    return address.left(address.indexOf(QLatin1Char(':')));
}
