#include "ravlin/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ravlin/AppConfig.h"
#include "ravlin/PasswordCrypto.h"

namespace ravlin {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

myutils::Error SystemError(const std::string& context, int err) {
    return myutils::Error(context + ": " + std::strerror(err));
}

int64_t TruncateToInteger(double value) {
    // Truncation toward zero, clamped so that absurd numbers cannot overflow.
    constexpr double kMax = 9.2233720368547748e18;
    if (std::isnan(value))
        return 0;
    if (value >= kMax)
        return std::numeric_limits<int64_t>::max();
    if (value <= -kMax)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(std::trunc(value));
}

void ReadString(const json& object, const char* member, std::string& field) {
    auto it = object.find(member);
    if (it != object.end() && it->is_string())
        field = it->get<std::string>();
}

void ReadInteger(const json& object, const char* member, int64_t& field) {
    auto it = object.find(member);
    if (it != object.end() && it->is_number())
        field = TruncateToInteger(it->get<double>());
}

void ReadBool(const json& object, const char* member, bool& field) {
    auto it = object.find(member);
    if (it != object.end() && it->is_boolean())
        field = it->get<bool>();
}

// A stored password that does not decrypt was written in clear by hand; it is used as it is.
std::string RecoverPassword(const std::string& name, const std::string& stored) {
    auto clear = DecPassword(name, stored);
    return clear ? std::move(clear).value() : stored;
}

std::shared_ptr<FtpConfig> fromJsonMap(const json& object) {
    auto entry = newFtpConfig();
    ReadString(object, "Name", entry->Name);
    ReadString(object, "RemoteHost", entry->RemoteHost);
    ReadInteger(object, "RemotePort", entry->RemotePort);
    ReadInteger(object, "SSLMode", entry->SSLMode);
    ReadString(object, "Username", entry->User);
    ReadString(object, "Password", entry->Password);
    ReadString(object, "DownloadFolder", entry->DownloadFolder);
    ReadBool(object, "ActiveMode", entry->ActiveMode);
    ReadBool(object, "PreserveFileTime", entry->PreserveFileTime);
    ReadInteger(object, "MaxConnCnt", entry->MaxConnCnt);
    ReadBool(object, "UseProxy", entry->UseProxy);
    ReadString(object, "ProxyHost", entry->ProxyHost);
    ReadInteger(object, "ProxyPort", entry->ProxyPort);
    ReadString(object, "ProxyUser", entry->ProxyUser);
    ReadString(object, "ProxyPassword", entry->ProxyPassword);
    ReadInteger(object, "KeepAlive", entry->KeepAlive);
    ReadBool(object, "DontPromptInsecureConnection", entry->DontPromptInsecureConnection);
    entry->Password = RecoverPassword(entry->Name, entry->Password);
    entry->ProxyPassword = RecoverPassword(entry->Name, entry->ProxyPassword);
    return entry;
}

myutils::Result<json> toJsonMap(const FtpConfig& entry) {
    auto password = EncPassword(entry.Name, entry.Password);
    if (!password)
        return password.error();
    auto proxyPassword = EncPassword(entry.Name, entry.ProxyPassword);
    if (!proxyPassword)
        return proxyPassword.error();
    return json{
        {"Name", entry.Name},
        {"RemoteHost", entry.RemoteHost},
        {"RemotePort", entry.RemotePort},
        {"SSLMode", entry.SSLMode},
        {"Username", entry.User},
        {"Password", password.value()},
        {"DownloadFolder", entry.DownloadFolder},
        {"ActiveMode", entry.ActiveMode},
        {"PreserveFileTime", entry.PreserveFileTime},
        {"MaxConnCnt", entry.MaxConnCnt},
        {"UseProxy", entry.UseProxy},
        {"ProxyHost", entry.ProxyHost},
        {"ProxyPort", entry.ProxyPort},
        {"ProxyUser", entry.ProxyUser},
        {"ProxyPassword", proxyPassword.value()},
        {"KeepAlive", entry.KeepAlive},
        {"DontPromptInsecureConnection", entry.DontPromptInsecureConnection},
    };
}

// These three can only occur inside strings of the printed text, so replacing them
// everywhere escapes exactly the string contents.
std::string EscapeHtmlCharacters(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace

myutils::Result<std::string> ReadSettingsSource(const std::string& pathOrText) {
    std::error_code ec;
    // A settings text with an embedded zero byte cannot be a path.
    if (pathOrText.find('\0') != std::string::npos)
        return pathOrText;
    fs::path path = fs::u8path(pathOrText);
    if (!fs::is_regular_file(path, ec))
        return pathOrText;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return SystemError("open " + pathOrText, errno);
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad())
        return SystemError("read " + pathOrText, errno);
    return content.str();
}

myutils::Status ParseSettings(std::string_view text, AppConfig& config) {
    if (text.empty())
        return {};
    json root;
    try {
        root = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        return myutils::Error(std::string("settings: ") + e.what());
    }
    if (!root.is_object())
        return myutils::Error("settings: top level is not a JSON object");

    if (auto servers = root.find("FtpConfigs"); servers != root.end() && servers->is_array()) {
        for (const json& server : *servers) {
            if (server.is_object())
                config.FtpConfigs.push_back(fromJsonMap(server));
        }
    }
    ReadString(root, "Language", config.Language);
    ReadInteger(root, "LogLevel", config.LogConfigs->LogLevel);
    ReadString(root, "LogFolder", config.LogConfigs->LogFolder);
    ReadInteger(root, "ConnectionTimeout", config.ConnectTimeout);
    ReadInteger(root, "ReadTimeout", config.ReadTimeout);
    ReadInteger(root, "FileSizeFormat", config.FileSizeFormat);
    ReadInteger(root, "FileSizePrecision", config.FileSizePrecision);
    return {};
}

myutils::Result<std::string> FormatSettings(const AppConfig& config) {
    json servers = json::array();
    for (const auto& entry : config.FtpConfigs) {
        auto object = toJsonMap(*entry);
        if (!object)
            return object.error();
        servers.push_back(std::move(object).value());
    }
    // nlohmann's object is a std::map, so members print sorted in byte order.
    json root = {
        {"FtpConfigs", std::move(servers)},
        {"Language", config.Language},
        {"LogFolder", config.LogConfigs->LogFolder},
        {"LogLevel", config.LogConfigs->LogLevel},
        {"ConnectionTimeout", config.ConnectTimeout},
        {"ReadTimeout", config.ReadTimeout},
        {"FileSizeFormat", config.FileSizeFormat},
        {"FileSizePrecision", config.FileSizePrecision},
    };
    // Text that is not valid UTF-8 is written with U+FFFD instead of failing the save.
    return EscapeHtmlCharacters(root.dump(4, ' ', false, json::error_handler_t::replace));
}

myutils::Status WriteSettingsFile(const std::string& path, std::string_view text) {
    fs::path target = fs::u8path(path);
    fs::path folder = target.parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) {
            fs::create_directories(folder, ec);
            if (ec)
                return myutils::Error("mkdir " + folder.string() + ": " + ec.message());
            // Only the folder the settings live in is narrowed; created parents follow umask.
            ::chmod(folder.c_str(), 0700);
        }
    }

    std::string tempName = (folder.empty() ? fs::path(".") : folder).string() + "/." +
                           target.filename().string() + ".XXXXXX";
    int fd = ::mkstemp(tempName.data());
    if (fd < 0)
        return SystemError("open " + tempName, errno);
    auto fail = [&](const std::string& step) {
        int err = errno;
        ::close(fd);
        ::unlink(tempName.c_str());
        return SystemError(step + " " + path, err);
    };
    if (::fchmod(fd, 0600) != 0)
        return fail("chmod");
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fail("write");
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0)
        return fail("sync");
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tempName.c_str());
        return SystemError("close " + path, err);
    }
    if (::rename(tempName.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tempName.c_str());
        return SystemError("rename " + path, err);
    }
    // Make the rename itself durable.
    int dirFd = ::open((folder.empty() ? fs::path(".") : folder).c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

}  // namespace ravlin
