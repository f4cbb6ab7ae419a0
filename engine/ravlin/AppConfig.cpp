#include "ravlin/AppConfig.h"

#include <filesystem>
#include <system_error>

namespace ravlin {

std::shared_ptr<FtpConfig> newFtpConfig() {
    return std::make_shared<FtpConfig>();
}

myutils::Status validate(const FtpConfig& config) {
    if (config.Name.empty())
        return myutils::Error("name is missing");
    if (config.RemoteHost.empty())
        return myutils::Error("remote host is missing");
    // Only existence is asked: an existing file passes, as the download code reports the
    // problem itself when it tries to write there.
    std::error_code ec;
    if (config.DownloadFolder.empty() ||
        !std::filesystem::exists(std::filesystem::u8path(config.DownloadFolder), ec)) {
        return myutils::Error("download folder is not a valid folder path");
    }
    return {};
}

std::shared_ptr<FtpConfig> GetFtpConfig(const AppConfig& config, std::string_view name) {
    for (const auto& entry : config.FtpConfigs) {
        if (entry->Name == name)
            return entry;
    }
    return nullptr;
}

}  // namespace ravlin
