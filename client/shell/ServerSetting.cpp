/*
 * Defaults, equality and proxy-type reading for one saved server entry.
 */
#include "shell/ServerSetting.h"

#include <QStandardPaths>
#include <QStringList>
#include <tuple>

ServerSetting::ServerSetting()
    : downloadFolder(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)) {}

bool operator==(const ServerSetting& a, const ServerSetting& b) {
    // The tuple leaves out dontPromptInsecureConnection and trustedCertSha256. A new field counts
    // toward equality only once it is added here.
    auto fields = [](const ServerSetting& s) {
        return std::tie(s.name, s.user, s.password, s.remoteHost, s.remotePort, s.sslMode,
                        s.downloadFolder, s.activeMode, s.preserveFileTime, s.maxConnCnt,
                        s.keepAlive, s.useProxy, s.proxyHost, s.proxyPort, s.proxyUser,
                        s.proxyPassword, s.proxyType);
    };
    return fields(a) == fields(b);
}

QString normalizedProxyType(const QString& type) {
    static const QStringList known = {QStringLiteral("socks5"), QStringLiteral("socks4"),
                                      QStringLiteral("socks4a"), QStringLiteral("http")};
    // The check is case-sensitive. Example: "SOCKS5" or "" is not listed, so the result is
    // "socks5", the first entry.
    return known.contains(type) ? type : known.front();
}
