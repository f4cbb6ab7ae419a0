#include "ravlin/SettingsFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "ravlin/AppConfig.h"
#include "ravlin/PasswordCrypto.h"
#include "ravlin/Properties.h"

namespace ravlin {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

myutils::Error SystemError(const std::string& context, int err) {
    return myutils::Error(context + ": " + std::strerror(err));
}

// Builds the document as the library's own reader does, counting the depth on the way, so
// input nested past kMaxSettingsDepth stops at the level past it before that level is built.
// The library's parse callback could count too, but with a callback its reader searches the
// whole enclosing array for dropped values each time an object ends: loading became
// quadratic in the number of servers (350,000 took minutes). Here each event costs the same
// however long the document is.
class DepthLimitedReader {
  public:
    explicit DepthLimitedReader(json& root) : _root(root) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(json::number_integer_t v) { return value(v); }
    bool number_unsigned(json::number_unsigned_t v) { return value(v); }
    bool number_float(json::number_float_t v, const json::string_t&) { return value(v); }
    bool string(json::string_t& v) { return value(std::move(v)); }
    bool binary(json::binary_t& v) { return value(std::move(v)); }

    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    // A repeated name takes the later value, as the library's reader does.
    bool key(json::string_t& name) {
        _member = &(*_open.back())[name];
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const json::exception& e) {
        _error = myutils::Error(std::string("settings: ") + e.what());
        return false;
    }

    // Why parsing stopped; set whenever the parser returned false.
    const std::optional<myutils::Error>& error() const { return _error; }

  private:
    bool open(json::value_t type) {
        if (_open.size() >= static_cast<size_t>(kMaxSettingsDepth)) {
            _error = myutils::Error("settings: nesting deeper than " +
                                    std::to_string(kMaxSettingsDepth) + " levels");
            return false;
        }
        _open.push_back(add(type));
        return true;
    }

    bool close() {
        _open.pop_back();
        return true;
    }

    bool value(json v) {
        add(std::move(v));
        return true;
    }

    // Places a value in the innermost open array or at the member just named. The returned
    // address stays valid while the value is open: only the innermost level grows.
    json* add(json value) {
        if (_open.empty()) {
            _root = std::move(value);
            return &_root;
        }
        json& parent = *_open.back();
        if (parent.is_array()) {
            parent.get_ref<json::array_t&>().push_back(std::move(value));
            return &parent.get_ref<json::array_t&>().back();
        }
        *_member = std::move(value);
        return _member;
    }

    json& _root;
    std::vector<json*> _open;  // the arrays and objects being filled, outermost first
    json* _member = nullptr;   // where the value of the member just named goes
    std::optional<myutils::Error> _error;
};

// Fails for a text that holds a zero byte: the JSON reader would stop there and take what
// came before as the whole text.
myutils::Status CheckNoZeroByte(std::string_view text) {
    if (text.find('\0') != std::string_view::npos)
        return myutils::Error("settings: the text contains a zero byte");
    return {};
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

// A member of another JSON type than its field keeps the field's default.
void ReadValue(const json& value, std::string& field) {
    if (value.is_string())
        field = value.get<std::string>();
}

void ReadValue(const json& value, int64_t& field) {
    if (value.is_number())
        field = TruncateToInteger(value.get<double>());
}

void ReadValue(const json& value, bool& field) {
    if (value.is_boolean())
        field = value.get<bool>();
}

// Applies the members of object that the record's field table names; stored forms are
// left for the caller, which knows their key.
template <typename Record>
void ReadFields(const json& object, std::span<const Field<Record>> fields, Record& record) {
    for (const auto& field : fields) {
        if (!field.jsonKey)
            continue;
        auto it = object.find(field.jsonKey);
        if (it == object.end())
            continue;
        std::visit([&](auto member) { ReadValue(*it, record.*member); }, field.member);
    }
}

// Adds the record's saved fields to object, encrypted fields in their stored form keyed by
// passwordKey.
template <typename Record>
myutils::Status WriteFields(const Record& record, std::span<const Field<Record>> fields,
                            const std::string& passwordKey, json& object) {
    for (const auto& field : fields) {
        if (!field.jsonKey)
            continue;
        const auto* text = std::get_if<std::string Record::*>(&field.member);
        if (field.stored == Stored::Encrypted && text) {
            auto stored = EncPassword(passwordKey, record.**text);
            if (!stored)
                return stored.error();
            object[field.jsonKey] = std::move(stored).value();
            continue;
        }
        std::visit([&](auto member) { object[field.jsonKey] = record.*member; }, field.member);
    }
    return {};
}

// A stored password that does not decrypt was written in clear by hand; it is used as it is.
std::string RecoverPassword(const std::string& name, const std::string& stored) {
    auto clear = DecPassword(name, stored);
    return clear ? std::move(clear).value() : stored;
}

// storedPasswords false: the passwords are as typed, not in their stored form.
std::shared_ptr<FtpConfig> fromJsonMap(const json& object, bool storedPasswords = true) {
    auto entry = newFtpConfig();
    ReadFields(object, ServerFields(), *entry);
    if (entry->ProxyType != "socks4" && entry->ProxyType != "socks4a" && entry->ProxyType != "http")
        entry->ProxyType = "socks5";
    if (!storedPasswords)
        return entry;
    // After all members: the key is the entry's name, wherever the file puts it.
    for (const auto& field : ServerFields()) {
        const auto* member = std::get_if<std::string FtpConfig::*>(&field.member);
        if (field.stored == Stored::Encrypted && member)
            (*entry).*(*member) = RecoverPassword(entry->Name, (*entry).*(*member));
    }
    return entry;
}

// A text as the next load will read it: the printer writes invalid UTF-8 as U+FFFD.
std::string AsWritten(const std::string& text) {
    try {
        return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace))
            .get<std::string>();
    } catch (const json::exception&) {
        return text;  // not reached: the printer's output is always valid JSON
    }
}

myutils::Result<json> toJsonMap(const FtpConfig& entry) {
    json object = json::object();
    // The password key comes from the name as the file holds it, or a name that is not valid
    // UTF-8 would load with a key that no longer opens its passwords.
    if (auto written = WriteFields(entry, ServerFields(), AsWritten(entry.Name), object); !written)
        return written.error();
    return object;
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

// Reads with read(2) so that every failure is seen: a stream copy reports a failing read,
// such as that of /proc/self/mem, as an empty file. Files of /proc report size 0, so the
// size is only a hint.
myutils::Result<std::string> ReadWholeFile(const std::string& path) {
    int fd = ::open(fs::u8path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return SystemError("open " + path, errno);
    std::string content;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_size > 0)
        content.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return SystemError("read " + path, err);
        }
        if (n == 0)
            break;
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

// Saves of this process run one at a time, so a temporary file named with our own process
// id is never in use while a save looks for stale ones.
std::mutex gSaveMutex;

// "." + target name + "." + process id + "." + the six characters mkstemp picks.
std::string TempPrefix(const fs::path& target) {
    return "." + target.filename().string() + ".";
}

// Whether name is a temporary file of a save of target that nobody is writing any more: its
// process is this one (whose saves are serialised) or has ended.
bool IsStaleTempFile(const std::string& name, const std::string& prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string_view rest(name);
    rest.remove_prefix(prefix.size());
    const size_t dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || rest.size() - dot - 1 != 6)
        return false;
    pid_t pid = 0;
    for (char c : rest.substr(0, dot)) {
        if (c < '0' || c > '9' || pid > 99999999)
            return false;
        pid = pid * 10 + (c - '0');
    }
    // mkstemp's characters, spelled out: isalnum follows the locale the program set.
    for (char c : rest.substr(dot + 1)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    if (pid == ::getpid())
        return true;
    // EPERM means the process lives under another user; a reused id only keeps a file longer.
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes what saves killed midway left beside target. Failures only leave files behind.
void RemoveStaleTempFiles(const fs::path& folder, const fs::path& target) {
    const std::string prefix = TempPrefix(target);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!IsStaleTempFile(name, prefix))
            continue;
        struct stat info {};
        if (::fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(info.st_mode)) {
            ::unlinkat(dirFd, name.c_str(), 0);
        }
    }
    ::closedir(dir);
}

}  // namespace

myutils::Result<std::string> ReadSettingsSource(std::string pathOrText) {
    std::error_code ec;
    // A text with a zero byte or longer than any path cannot name a file; large texts are
    // moved along, not copied.
    const bool isFile = pathOrText.find('\0') == std::string::npos &&
                        pathOrText.size() < PATH_MAX &&
                        fs::is_regular_file(fs::u8path(pathOrText), ec);
    std::string text;
    if (isFile) {
        auto content = ReadWholeFile(pathOrText);
        if (!content)
            return content.error();
        text = std::move(content).value();
    } else {
        text = std::move(pathOrText);
    }
    if (auto status = CheckNoZeroByte(text); !status)
        return status.error();
    return text;
}

namespace {

// The JSON object of a settings text, within the nesting limit. Never throws.
myutils::Result<json> ParseObject(std::string_view text) {
    if (auto status = CheckNoZeroByte(text); !status)
        return status.error();
    json root;
    try {
        DepthLimitedReader reader(root);
        if (!json::sax_parse(text.begin(), text.end(), &reader)) {
            if (reader.error())
                return *reader.error();
            return myutils::Error("settings: the text is not valid JSON");
        }
    } catch (const json::exception& e) {
        return myutils::Error(std::string("settings: ") + e.what());
    }
    if (!root.is_object())
        return myutils::Error("settings: top level is not a JSON object");
    return root;
}

}  // namespace

myutils::Status ParseSettings(std::string_view text, AppConfig& config) {
    if (text.empty())
        return {};
    auto parsed = ParseObject(text);
    if (!parsed)
        return parsed.error();
    const json& root = parsed.value();

    if (auto servers = root.find("FtpConfigs"); servers != root.end() && servers->is_array()) {
        for (const json& server : *servers) {
            if (server.is_object())
                config.FtpConfigs.push_back(fromJsonMap(server));
        }
    }
    ReadFields(root, AppFields(), config);
    ReadFields(root, LogFields(), *config.LogConfigs);
    return {};
}

myutils::Result<std::shared_ptr<FtpConfig>> ParseTypedServerEntry(std::string_view text) {
    auto parsed = ParseObject(text);
    if (!parsed)
        return parsed.error();
    return fromJsonMap(parsed.value(), false);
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
    json root = json::object();
    root["FtpConfigs"] = std::move(servers);
    if (auto written = WriteFields(config, AppFields(), {}, root); !written)
        return written.error();
    if (auto written = WriteFields(*config.LogConfigs, LogFields(), {}, root); !written)
        return written.error();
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

    const fs::path dir = folder.empty() ? fs::path(".") : folder;
    std::lock_guard saving(gSaveMutex);
    RemoveStaleTempFiles(dir, target);
    std::string tempName =
        (dir / TempPrefix(target)).string() + std::to_string(::getpid()) + ".XXXXXX";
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
    int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return {};
}

}  // namespace ravlin
