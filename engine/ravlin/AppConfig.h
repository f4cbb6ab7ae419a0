#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mynet/LogConfigs.h"
#include "myutils/Error.h"

namespace ravlin {

// One saved server. Sessions keep the object they were opened with, so entries are shared.
// A new member also needs its number in ravlin.h and one row in the field table of
// Properties.cpp, which gives it its property and its member in the settings file.
struct FtpConfig {
    std::string Name;
    std::string RemoteHost;
    int64_t RemotePort = 21;
    int64_t SSLMode = 0;  // 0 plain, 1 implicit TLS, 2 explicit TLS required, 3 explicit if offered
    std::string User;
    std::string Password;  // in clear in memory, encrypted in the settings file
    std::string DownloadFolder;
    bool DontPromptInsecureConnection = false;
    bool ActiveMode = false;
    bool PreserveFileTime = false;
    int64_t MaxConnCnt = 5;
    bool UseProxy = false;
    std::string ProxyHost;
    int64_t ProxyPort = 0;
    std::string ProxyUser;
    std::string ProxyPassword;
    // "socks5", "socks4", "socks4a" or "http" (CONNECT); anything else reads as "socks5".
    std::string ProxyType = "socks5";
    int64_t KeepAlive = 60;
    // SHA-256 fingerprint (hex, colons and case free) of a certificate the user trusts for
    // this server although it does not verify; empty trusts only what verifies.
    std::string TrustedCertSha256;
    int64_t ConnTimeout = 30;     // replaced by AppConfig::ConnectTimeout at logon
    int64_t ReadTimeout = 5;      // replaced by AppConfig::ReadTimeout at logon
    bool VerifyTransfers = true;  // replaced by AppConfig::VerifyTransfers at logon
};

struct AppConfig {
    std::vector<std::shared_ptr<FtpConfig>> FtpConfigs;
    std::string Language = "English";
    int64_t ConnectTimeout = 5;
    int64_t ReadTimeout = 5;
    int64_t FileSizeFormat = 0;
    int64_t FileSizePrecision = 2;
    // Each transferred file is checked against the server's hash of it (or its size).
    bool VerifyTransfers = true;
    // The program's default answer when a transfer's target exists: -1 ask, else a
    // RAVLIN_EXISTING_* rule. Only stored here; each queued transfer carries its own rule.
    int64_t ExistingFileRule = -1;
    std::shared_ptr<mynet::LogConfigs> LogConfigs = std::make_shared<mynet::LogConfigs>();
};

std::shared_ptr<FtpConfig> newFtpConfig();

// Checks an entry before a logon; the first failing check's message wins.
myutils::Status validate(const FtpConfig& config);

// The first entry whose Name equals name byte for byte, or null.
std::shared_ptr<FtpConfig> GetFtpConfig(const AppConfig& config, std::string_view name);

}  // namespace ravlin
