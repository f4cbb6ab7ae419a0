#pragma once

#include <QString>

// The desktop program's copy of one saved server entry.
struct ServerSetting {
    // A new record: every default, with the user's download folder.
    ServerSetting();

    QString name;
    QString user;
    QString password;
    QString remoteHost;
    int remotePort = 21;
    int sslMode = 3;
    QString downloadFolder;
    bool dontPromptInsecureConnection = false;
    bool activeMode = false;
    bool preserveFileTime = false;
    int maxConnCnt = 5;
    int keepAlive = 60;
    bool useProxy = false;
    QString proxyHost;
    int proxyPort = 0;
    QString proxyUser;
    QString proxyPassword;
    // "socks5", "socks4", "socks4a" or "http" (CONNECT); anything else is read as "socks5".
    QString proxyType = QStringLiteral("socks5");
};

// The stored proxy type text of type, with anything unknown (or missing) read as "socks5".
QString normalizedProxyType(const QString& type);

// Equal when every field but dontPromptInsecureConnection is equal: only remembering the
// plain-FTP answer does not make a server a different one.
bool operator==(const ServerSetting& a, const ServerSetting& b);
