#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ravlin {

// The remote file a download is a copy of, as it was when the download ran: enough to tell
// later whether a partial file left by it may be continued.
struct RemoteStamp {
    std::string server;               // "user@host:port"
    std::string remote;               // the remote path
    int64_t size = -1;                // bytes; -1 when unknown
    std::optional<int64_t> modified;  // seconds since 1970 UTC, when the server tells
    std::string modifiedFrom;         // "listing" or "mdtm": times of two sources differ

    bool operator==(const RemoteStamp&) const = default;
};

// Where the stamp of the partial file of a download into local is kept: beside the partial
// file (".<name>.part.stamp"), shortened like it when the name is too long.
std::string PartialStampPath(const std::string& local);

// The stamp kept for a download into local; empty when there is none or it cannot be read.
std::optional<RemoteStamp> ReadPartialStamp(const std::string& local);
// Records the stamp of the partial file of a download into local (replaced atomically);
// false when it could not be written (or a name in it is not UTF-8).
bool WritePartialStamp(const std::string& local, const RemoteStamp& stamp);
// Removes the partial file of a download into local and its stamp, whichever exist.
void RemovePartialDownload(const std::string& local);
// Removes only the stamp (after the download completed and the partial file became local).
void RemovePartialStamp(const std::string& local);

// The size of the partial file of a download into local when it is a regular file of its
// own (a link planted there is never continued), else -1.
int64_t PartialDownloadSize(const std::string& local);

// The seconds since 1970 UTC of an MDTM reply text ("yyyyMMddHHmmss" with optional
// fraction); empty when it does not parse.
std::optional<int64_t> ParseMdtmSeconds(const std::string& text);

}  // namespace ravlin
