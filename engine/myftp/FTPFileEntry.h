#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace myftp {

// One entry of a directory listing, parsed by the rules of the command that produced it.
class FTPFileEntry {
  public:
    using Instant = std::chrono::system_clock::time_point;

    const std::string& Entry() const { return _entry; }
    const std::string& Filename() const { return _filename; }
    int64_t Size() const { return _size; }
    // In UTC; empty when the listing gave no usable time.
    const std::optional<Instant>& ModifiedTime() const { return _modifiedTime; }
    // "file", "dir", another MLSD type value as given, a one-character LIST type, or empty.
    const std::string& Type() const { return _type; }
    int64_t Permission() const { return _permission; }
    const std::string& Others() const { return _others; }
    bool IsDir() const { return _type == "dir"; }

  private:
    friend FTPFileEntry newFTPFileEntry(std::string_view line, std::string_view command,
                                        Instant now);

    std::string _entry;
    std::string _filename;
    int64_t _size = 0;
    std::optional<Instant> _modifiedTime;
    std::string _type;
    int64_t _permission = 0;
    std::string _others;
};

// Parses one listing line (without its line end) by the rules of command: "MLSD" and "MLST"
// (facts, then the name), "LIST" (Unix long format), "NLST" (a bare path). Any other command
// yields an entry with only Entry() set. Never fails: unreadable fields stay unset.
FTPFileEntry newFTPFileEntry(std::string_view line, std::string_view command);

// As above with the current time given, which LIST lines without a year need.
FTPFileEntry newFTPFileEntry(std::string_view line, std::string_view command,
                             FTPFileEntry::Instant now);

// The instant of an FTP time stamp in UTC: "yyyyMMddHHmmss" optionally followed by "." and
// a fraction of a second. Empty when the text does not fit.
std::optional<FTPFileEntry::Instant> ParseFtpTimestamp(std::string_view text);

}  // namespace myftp
