#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "myfile/UniqueFd.h"
#include "myutils/Error.h"

namespace myfile {

// True when path can be queried (file or folder); false when missing or not queryable.
bool Exists(const std::string& path);
// True when path exists and is not a folder.
bool FileExists(const std::string& path);
// True when path exists and is a folder.
bool DirExists(const std::string& path);
// Size in bytes, or -1 when path cannot be queried. Never fails otherwise.
int64_t Size(const std::string& path);
// Size in bytes of path when it is a regular file itself, -1 otherwise (missing, a folder,
// a device, or a symbolic link, which is not followed).
int64_t RegularFileSize(const std::string& path);
// Modification time of path, or the file system's error.
myutils::Result<std::chrono::system_clock::time_point> GetFileMTime(const std::string& path);

// Names (not paths) of the entries of folder that are not folders and match pattern, in
// byte order. An empty pattern matches all; a missing or unreadable folder gives none.
std::vector<std::string> GetFiles(const std::string& folder, std::string_view pattern);

// Whole-name, case-sensitive wildcard match: "*" any run, "?" any one character, "[...]" one
// character from a set of characters and ranges ("a-z" or "z-a"), "\" makes the next pattern
// character literal. A malformed pattern (unclosed or empty set, trailing "\") matches nothing.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// prefix + name + suffix as one file name. When that is longer than one path component may
// be (255 bytes), name is cut and followed by "~" and 16 hex digits of a hash of the whole
// name, so that long names sharing a start still give different files.
std::string FitFileName(std::string_view prefix, std::string_view name, std::string_view suffix);

// Replaces path with a file holding content (mode 0644 less the umask): written to a new
// file beside it, flushed and renamed over it, so that a reader sees the old content or the
// new, never a part, and a link planted at path is replaced, not followed. Fails with the
// file system's error; nothing is left behind then.
myutils::Status WriteFileAtomically(const std::string& path, std::string_view content);
// The content of the regular file path, at most maxBytes of it; a symbolic link is not
// followed. Fails with the file system's error, or when the file holds more than maxBytes.
myutils::Result<std::string> ReadSmallFile(const std::string& path, size_t maxBytes);

constexpr size_t kFileBufferSize = 32768;

// Buffered sequential reader over a file it owns. One thread at a time.
class bufFileReader {
  public:
    explicit bufFileReader(UniqueFd fd);

    // Reads up to size bytes into data; returns the count, 0 at end of file, or the error.
    myutils::Result<size_t> Read(char* data, size_t size);
    // Closes the file; returns the close error, if any. Reading afterwards fails.
    myutils::Status Close();

  private:
    UniqueFd _fd;
    std::unique_ptr<char[]> _buf;
    size_t _begin = 0;  // unread bytes are _buf[_begin, _end)
    size_t _end = 0;
};

// Buffered sequential writer over a file it owns. One thread at a time. Data still in the
// buffer when the writer is destroyed without Close is written out, errors ignored.
class bufFileWriter {
  public:
    explicit bufFileWriter(UniqueFd fd);
    ~bufFileWriter();
    bufFileWriter(const bufFileWriter&) = delete;
    bufFileWriter& operator=(const bufFileWriter&) = delete;

    // Buffers data, writing full buffers out. After a write error every call returns it.
    myutils::Status Write(std::string_view data);
    // Writes out the buffer.
    myutils::Status Flush();
    // Writes out the buffer and closes the file: the flush's error if there was one, else
    // the close's.
    myutils::Status Close();

  private:
    myutils::Status writeAll(const char* data, size_t size);

    UniqueFd _fd;
    std::unique_ptr<char[]> _buf;
    size_t _used = 0;
    std::optional<myutils::Error> _error;  // sticky after the first write failure
};

// Opens path for reading, positioned at byte pos (a position past the end is allowed).
// Fails with the file system's error or, when the seek lands elsewhere,
// "NewReaderPos: failed to seek file '<path>' to the position '<pos>'"; no handle is left open.
myutils::Result<std::unique_ptr<bufFileReader>> NewReaderPos(const std::string& path, int64_t pos);

// Opens path for writing at byte pos without truncating, creating it when missing
// (mode 0777 less the umask). Failures as NewReaderPos, with "NewWriterPos: ...".
myutils::Result<std::unique_ptr<bufFileWriter>> NewWriterPos(const std::string& path, int64_t pos);

}  // namespace myfile
