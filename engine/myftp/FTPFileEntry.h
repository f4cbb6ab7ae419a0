#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace myftp {

class FTPFileEntry;

namespace detail {
// Reads one LIST line in whichever listing format it is written (ListingParsers.cpp).
void ParseListLine(std::string_view line, std::chrono::system_clock::time_point now,
                   FTPFileEntry& entry);
}  // namespace detail

// One entry of a directory listing, parsed by the rules of the command that produced it.
// Listings hold hundreds of thousands of these, so an entry keeps only what callers read,
// in 64 bytes plus a name too long to fit inside its string; the rare type and link target
// that fit no fixed value sit in a separate block.
class FTPFileEntry {
  public:
    using Instant = std::chrono::system_clock::time_point;

    FTPFileEntry() = default;
    FTPFileEntry(const FTPFileEntry& other);
    FTPFileEntry& operator=(const FTPFileEntry& other);
    FTPFileEntry(FTPFileEntry&&) noexcept = default;
    FTPFileEntry& operator=(FTPFileEntry&&) noexcept = default;
    ~FTPFileEntry() = default;

    const std::string& Filename() const { return _filename; }
    // Hands the name on without copying it (a listing passed on entry by entry); the entry is
    // left without a name.
    std::string TakeFilename() { return std::move(_filename); }
    // In bytes; 0 when the listing gave none or one past 64 bits.
    int64_t Size() const { return _size; }
    // In UTC; empty when the listing gave no usable time.
    std::optional<Instant> ModifiedTime() const {
        if (_modified == kNoTime)
            return std::nullopt;
        return Instant(Instant::duration(_modified));
    }
    // "file", "dir", "cdir" or "pdir" (MLSD values in any case are lowered to these), another
    // MLSD type value as given, a one-character LIST type ("l" for a link, "c" for a device
    // ...), or empty. Empty with an empty name for a line that names no entry ("total 24", a
    // blank line, a header): callers skip those.
    const std::string& Type() const;
    // Unix mode bits (as in 0755, with setuid/setgid/sticky) from MLSD "unix.mode" or a LIST
    // permission string; 0 when the listing gave none.
    int64_t Permission() const { return _permission; }
    // Nothing the parsers read goes here: always empty.
    const std::string& Others() const;
    bool IsDir() const { return _type == kDirType; }
    // A symbolic link: Filename() is the link's own name, LinkTarget() where it points (as the
    // server wrote it, may be relative or empty when the listing did not say).
    bool IsLink() const { return _isLink; }
    const std::string& LinkTarget() const;

  private:
    friend FTPFileEntry newFTPFileEntry(std::string_view line, std::string_view command,
                                        Instant now);
    friend void detail::ParseListLine(std::string_view line, Instant now, FTPFileEntry& entry);

    // What no fixed value holds.
    struct Rare {
        std::string type;
        std::string linkTarget;
    };
    static constexpr Instant::rep kNoTime = std::numeric_limits<Instant::rep>::min();
    // Indexes into the table of types an entry names without storing them; kRareType: the
    // type is in _rare.
    static constexpr uint8_t kDirType = 2;
    static constexpr uint8_t kRareType = 0xff;

    void setType(std::string_view type);
    void setModified(std::optional<Instant> time) {
        _modified = time ? time->time_since_epoch().count() : kNoTime;
    }
    void setLinkTarget(std::string target);
    Rare& rare();

    std::string _filename;
    int64_t _size = 0;
    Instant::rep _modified = kNoTime;
    std::unique_ptr<Rare> _rare;
    uint16_t _permission = 0;  // at most 07777
    uint8_t _type = 0;         // the empty type
    bool _isLink = false;
};

// Parses one listing line (without its line end) by the rules of command: "MLSD" and "MLST"
// (facts, then the name), "LIST" (each line in the format it is written in: Unix "ls -l" and
// its variants, DOS/IIS, EPLF, VMS, NetWare, OS/400, MVS data sets and PDS members), "NLST"
// (a bare path). Any other command yields an entry with only Entry() set. Never fails:
// unreadable fields stay unset; a LIST line of no known format, or a Unix line whose date is
// there but cannot be read (cut off or damaged), gives an entry without a name.
// A LIST date without a year is the latest one not more than a day after now, as "ls" means.
FTPFileEntry newFTPFileEntry(std::string_view line, std::string_view command);

// As above with the current time given, which LIST lines without a year need.
FTPFileEntry newFTPFileEntry(std::string_view line, std::string_view command,
                             FTPFileEntry::Instant now);

// Puts back together LIST entries that a server wrapped over two lines: VMS writes a long
// file name ("NAME.EXT;1") alone on a line and the rest of the entry, indented, on the next.
// Lines go in through Add in the order received; every complete line comes out through
// emit, in order, at most one call late; Finish hands out the last one held back.
class ListingLineJoiner {
  public:
    using Emit = std::function<void(std::string_view line)>;
    void Add(std::string_view line, const Emit& emit);
    void Finish(const Emit& emit);

  private:
    std::string _held;  // a lone VMS file name waiting for its continuation
    bool _holding = false;
};

// The instant of an FTP time stamp in UTC: "yyyyMMddHHmmss" optionally followed by "." and
// a fraction of a second. Empty when the text does not fit.
std::optional<FTPFileEntry::Instant> ParseFtpTimestamp(std::string_view text);

}  // namespace myftp
