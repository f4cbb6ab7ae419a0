#pragma once

#include <memory>
#include <string>

namespace ravlin {

struct FtpConfig;

// One logged-on connection, shown as one tab; identified by its session name.
struct Session {
    std::string Name;
    std::string ServerSettingName;
    std::string RemotePath = "/";
    std::shared_ptr<FtpConfig> Config;
};

}  // namespace ravlin
