#include "shell/ServerSetting.h"

#include <QStandardPaths>
#include <tuple>

ServerSetting::ServerSetting()
    : downloadFolder(QStandardPaths::writableLocation(QStandardPaths::DownloadLocation)) {}

bool operator==(const ServerSetting& a, const ServerSetting& b) {
    auto fields = [](const ServerSetting& s) {
        return std::tie(s.name, s.user, s.password, s.remoteHost, s.remotePort, s.sslMode,
                        s.downloadFolder, s.activeMode, s.preserveFileTime, s.maxConnCnt,
                        s.keepAlive, s.useProxy, s.proxyHost, s.proxyPort, s.proxyUser,
                        s.proxyPassword);
    };
    return fields(a) == fields(b);
}
