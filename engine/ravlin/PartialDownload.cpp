/*
 * Keeps a small JSON stamp beside the partial file of a download, so a later download can tell
 * whether the partial bytes may be continued. The stamp records which remote file the bytes came
 * from: server, path, size and an optional modification time. Every path is derived from
 * myftp::PartialDownloadPath, so the stamp always sits in the partial file's folder.
 * ReadPartialStamp and WritePartialStamp use the same JSON keys. The remove functions unlink the
 * partial file and its stamp separately. ParseMdtmSeconds turns an MDTM reply into the seconds
 * form that the stamp stores.
 */
#include "ravlin/PartialDownload.h"

#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "myfile/File.h"
#include "myftp/FTPFileEntry.h"
#include "myftp/Ftp.h"

namespace ravlin {
namespace {

// The suffix is passed to FitFileName rather than simply appended, so the stamp name can be
// shortened like the partial name when the result would be too long.
constexpr std::string_view kStampSuffix = ".stamp";
// A stamp is a few hundred bytes; anything larger was not written by us.
constexpr size_t kMaxStampBytes = 64 * 1024;

}  // namespace

std::string PartialStampPath(const std::string& local) {
    const std::string partial = myftp::PartialDownloadPath(local);
    // Only the part after the last '/' goes through FitFileName, and the folder prefix is kept as
    // it is. For example, '/d/.a.part' has its last slash at index 2, so it splits into '/d/' and
    // '.a.part'. With no slash, nameStart is 0 and the whole name is fitted.
    const size_t slash = partial.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    return partial.substr(0, nameStart) +
           myfile::FitFileName("", std::string_view(partial).substr(nameStart), kStampSuffix);
}

std::optional<RemoteStamp> ReadPartialStamp(const std::string& local) {
    // A missing, unreadable or oversized stamp reads as no stamp.
    auto text = myfile::ReadSmallFile(PartialStampPath(local), kMaxStampBytes);
    if (!text)
        return std::nullopt;
    // Parsing runs with exceptions off, so bad JSON yields a discarded value. That value is not an
    // object and ends in an empty result.
    const auto json = nlohmann::json::parse(text.value(), nullptr, false);
    if (!json.is_object())
        return std::nullopt;
    RemoteStamp stamp;
    const auto server = json.find("server");
    const auto remote = json.find("remote");
    const auto size = json.find("size");
    // server, remote and size are required with exact types. A size stored as a float or a string
    // rejects the whole stamp.
    if (server == json.end() || !server->is_string() || remote == json.end() ||
        !remote->is_string() || size == json.end() || !size->is_number_integer())
        return std::nullopt;
    stamp.server = server->get<std::string>();
    stamp.remote = remote->get<std::string>();
    stamp.size = size->get<int64_t>();
    // If modified is present but not an integer, it is treated as absent. modifiedFrom is read
    // only when modified was read, so a stamp never gets a source without a time.
    if (const auto modified = json.find("modified");
        modified != json.end() && modified->is_number_integer()) {
        stamp.modified = modified->get<int64_t>();
        if (const auto from = json.find("modifiedFrom"); from != json.end() && from->is_string())
            stamp.modifiedFrom = from->get<std::string>();
    }
    return stamp;
}

bool WritePartialStamp(const std::string& local, const RemoteStamp& stamp) {
    nlohmann::json json = {
        {"server", stamp.server}, {"remote", stamp.remote}, {"size", stamp.size}};
    // modifiedFrom is written only together with modified, which matches the reader.
    if (stamp.modified) {
        json["modified"] = *stamp.modified;
        json["modifiedFrom"] = stamp.modifiedFrom;
    }
    std::string text;
    try {
        text = json.dump() + "\n";
    } catch (const nlohmann::json::exception&) {
        // A remote name that is not UTF-8 cannot be recorded, so its partial file could
        // never be continued.
        return false;
    }
    // The stamp is written through WriteFileAtomically, so a reader sees either the old stamp or
    // the new one.
    return static_cast<bool>(myfile::WriteFileAtomically(PartialStampPath(local), text));
}

// Unlink failures are ignored, including a missing file, so calling this when nothing is left does
// no harm.
void RemovePartialDownload(const std::string& local) {
    (void)::unlink(myftp::PartialDownloadPath(local).c_str());
    RemovePartialStamp(local);
}

void RemovePartialStamp(const std::string& local) {
    (void)::unlink(PartialStampPath(local).c_str());
}

int64_t PartialDownloadSize(const std::string& local) {
    return myfile::RegularFileSize(myftp::PartialDownloadPath(local));
}

std::optional<int64_t> ParseMdtmSeconds(const std::string& text) {
    std::string_view digits = text;
    // Trailing spaces and carriage returns from the reply line are trimmed first. For example, 14
    // digits followed by '.5\r' become 14 digits followed by '.5', and the fraction is then cut at
    // index 14.
    while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\r'))
        digits.remove_suffix(1);
    // Fractions of a second are dropped: listings carry whole seconds.
    if (digits.size() > 14 && digits[14] == '.')
        digits = digits.substr(0, 14);
    // Exactly 14 characters must remain, so text must be the bare timestamp with no reply code in
    // front.
    if (digits.size() != 14)
        return std::nullopt;
    const auto instant = myftp::ParseFtpTimestamp(digits);
    if (!instant)
        return std::nullopt;
    // The parsed instant is converted to whole seconds since the epoch.
    return std::chrono::duration_cast<std::chrono::seconds>(instant->time_since_epoch()).count();
}

}  // namespace ravlin
