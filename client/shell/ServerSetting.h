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
    // SHA-256 fingerprint (hex) of the certificate the user chose to trust; empty for none.
    QString trustedCertSha256;
};

// The stored proxy type text of type, with anything unknown (or missing) read as "socks5".
QString normalizedProxyType(const QString& type);

// Equal when every field but dontPromptInsecureConnection and trustedCertSha256 is equal:
// only remembering the user's answer to a prompt does not make a server a different one.
bool operator==(const ServerSetting& a, const ServerSetting& b);
