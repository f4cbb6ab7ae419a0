/*
 * Wraps POSIX file calls in small helpers that report failures as myutils::Error text built from
 * the operation, the path and strerror. The query helpers stat a path and turn any failure into
 * false or -1. WriteFileAtomically and ReadSmallFile refuse a symbolic link at the name they open.
 * GetFiles lists a folder through std::filesystem and filters names with WildcardMatch, which uses
 * matchElement for one pattern element at a time. The buffered reader and writer own a UniqueFd
 * that NewReaderPos or NewWriterPos opened and positioned through openAt, and each keeps one
 * kFileBufferSize heap buffer that large requests bypass.
 */
#include "myfile/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace myfile {

namespace {

// Every errno-based error in this file has this shape, e.g. "open /x/y: No such file or
// directory", so err must be captured before any other call can overwrite errno.
myutils::Error osError(std::string_view op, const std::string& path, int err) {
    return myutils::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

// Exists, FileExists and DirExists all use stat, which follows symbolic links, so a link counts by
// what it points to and a dangling link counts as missing; any stat failure, such as a file used
// as a folder in the path, reads as false.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Follows links as well; a folder reports its own st_size, not the size of its contents.
int64_t Size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

int64_t RegularFileSize(const std::string& path) {
    struct stat st {};
    // lstat looks at a link itself, so a symbolic link fails S_ISREG and gives -1 even when its
    // target is a regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return static_cast<int64_t>(st.st_size);
}

std::string FitFileName(std::string_view prefix, std::string_view name, std::string_view suffix) {
    constexpr size_t kMaxName = 255;  // bytes in one path component on the usual file systems
    constexpr size_t kHashDigits = 16;
    std::string fitted = std::string(prefix) + std::string(name) + std::string(suffix);
    // Names that fit are returned unchanged, so the hashed form appears only past 255 bytes.
    if (fitted.size() <= kMaxName)
        return fitted;
    // FNV-1a: only has to tell long names apart, not resist anyone.
    uint64_t hash = 14695981039346656037ull;
    // Only name is hashed, not prefix or suffix, so one name gets the same digits whatever wraps
    // it.
    for (char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char digits[kHashDigits + 1];
    // Sixteen lowercase hex digits plus the terminating NUL exactly fill digits.
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    // The stem is what remains after prefix, "~", the digits and suffix: with a 1-byte prefix and
    // a 4-byte suffix it is 255 - 1 - 1 - 16 - 4 = 233, making the result exactly 255 bytes.
    const size_t stem = kMaxName - prefix.size() - 1 - kHashDigits - suffix.size();
    return std::string(prefix) + std::string(name.substr(0, stem)) + "~" + digits +
           std::string(suffix);
}

myutils::Status WriteFileAtomically(const std::string& path, std::string_view content) {
    // The process id and a counter keep concurrent writers of one path apart.
    static std::atomic<uint64_t> counter{0};
    // The temporary sits in the same folder as path, so the final rename stays within one file
    // system.
    const std::string temporary =
        path + ".tmp" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd)
        return osError("open", temporary, errno);
    // Each failure after the open removes the temporary before reporting, so path keeps its old
    // content and no stray file remains.
    auto fail = [&](std::string_view op, int err) -> myutils::Status {
        ::unlink(temporary.c_str());
        return osError(op, temporary, err);
    };
    for (std::string_view rest = content; !rest.empty();) {
        const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        // A write interrupted before any byte is retried; a short count just advances rest.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("write", n < 0 ? errno : EIO);
        rest.remove_prefix(static_cast<size_t>(n));
    }
    // The data reaches the disk before the name is swapped, so after a crash path cannot name a
    // file whose content was never written.
    if (::fsync(fd.get()) != 0)
        return fail("fsync", errno);
    // Closing here rather than in the destructor lets a close error abort before the rename.
    if (fd.reset() != 0)
        return fail("close", errno);
    // rename replaces path in one step; when path is a symbolic link, the link entry is replaced
    // and its target stays untouched.
    if (::rename(temporary.c_str(), path.c_str()) != 0)
        return fail("rename", errno);
    return {};
}

myutils::Result<std::string> ReadSmallFile(const std::string& path, size_t maxBytes) {
    // O_NOFOLLOW makes open fail when path itself is a symbolic link.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return osError("open", path, errno);
    struct stat st {};
    // fstat on the open descriptor checks the very file that will be read, not whatever the path
    // names a moment later.
    if (::fstat(fd.get(), &st) != 0)
        return osError("stat", path, errno);
    if (!S_ISREG(st.st_mode))
        return myutils::Error("read " + path + ": not a regular file");
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return osError("read", path, errno);
        if (n == 0)
            return content;
        // The limit is checked before appending, so a file of exactly maxBytes is returned:
        // "replaced" (8 bytes) passes with a limit of 8 and fails with 7.
        if (content.size() + static_cast<size_t>(n) > maxBytes)
            return myutils::Error("read " + path + ": more than " + std::to_string(maxBytes) +
                                  " bytes");
        content.append(buffer, static_cast<size_t>(n));
    }
}

myutils::Result<std::chrono::system_clock::time_point> GetFileMTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return osError("stat", path, errno);
    // st_mtim keeps nanoseconds; duration_cast then truncates to the system clock's tick where
    // that is coarser.
    const auto since =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

std::vector<std::string> GetFiles(const std::string& folder, std::string_view pattern) {
    std::vector<std::string> names;
    std::error_code ec;
    // Only the non-throwing overloads are used, so failures give an empty or partial list instead
    // of an exception.
    std::filesystem::directory_iterator it(folder, ec);
    if (ec)
        return names;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        // An error while advancing ends the listing; the names gathered so far are still sorted
        // and returned.
        if (ec)
            break;
        std::error_code typeEc;
        // is_directory follows links, so a link to a folder is skipped too; when the type cannot
        // be read it yields false and the entry is kept.
        if (it->is_directory(typeEc))
            continue;
        std::string name = it->path().filename().string();
        if (pattern.empty() || WildcardMatch(pattern, name))
            names.push_back(std::move(name));
    }
    // Directory order is unspecified, so names are sorted by byte value.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// BadPattern ends the whole match as false, whereas No lets an earlier "*" retry further along.
enum class CharMatch { Yes, No, BadPattern };

// Reads one set member character at p[i], honouring a backslash; false at a malformed end.
bool setChar(std::string_view p, size_t& i, char& out) {
    if (i >= p.size())
        return false;
    // A backslash is consumed and the next character taken literally, so "[\]]" holds "]" and
    // "[\-]" holds "-".
    if (p[i] == '\\') {
        if (++i >= p.size())
            return false;
    }
    out = p[i++];
    return true;
}

// Matches the single-character element of pattern at p[i] against ch; on Yes, i is moved
// past the element.
CharMatch matchElement(std::string_view p, size_t& i, char ch) {
    switch (p[i]) {
        case '?':
            ++i;
            return CharMatch::Yes;
        case '\\':
            // A trailing backslash has nothing to escape.
            if (i + 1 >= p.size())
                return CharMatch::BadPattern;
            if (p[i + 1] != ch)
                return CharMatch::No;
            i += 2;
            return CharMatch::Yes;
        case '[': {
            // j scans the set while i stays at "[", so i moves only when the set matches.
            size_t j = i + 1;
            bool matched = false;
            int members = 0;
            while (true) {
                if (j >= p.size())
                    return CharMatch::BadPattern;
                // A "]" right after "[" closes an empty set, which is malformed; a literal "]"
                // member needs the backslash.
                if (p[j] == ']') {
                    if (members == 0)
                        return CharMatch::BadPattern;
                    ++j;
                    break;
                }
                char lo = 0;
                if (!setChar(p, j, lo))
                    return CharMatch::BadPattern;
                char hi = lo;
                // An unescaped "-" after a member starts a range, so "[a-]" is malformed, while
                // "[a\-c]" holds a, - and c but not b.
                if (j < p.size() && p[j] == '-') {
                    ++j;
                    if (j < p.size() && p[j] == ']')
                        return CharMatch::BadPattern;
                    if (!setChar(p, j, hi))
                        return CharMatch::BadPattern;
                    // Reversed ranges are swapped, so "[c-a]" matches like "[a-c]".
                    if (hi < lo)
                        std::swap(lo, hi);
                }
                // Bounds are compared as unsigned bytes, so ranges follow byte order also above
                // 127.
                const auto u = static_cast<unsigned char>(ch);
                if (u >= static_cast<unsigned char>(lo) && u <= static_cast<unsigned char>(hi))
                    matched = true;
                // The set is parsed to its end even after a match, so a malformed tail still gives
                // BadPattern.
                ++members;
            }
            if (!matched)
                return CharMatch::No;
            i = j;
            return CharMatch::Yes;
        }
        default:
            if (p[i] != ch)
                return CharMatch::No;
            ++i;
            return CharMatch::Yes;
    }
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name) {
    constexpr size_t none = std::string_view::npos;
    size_t pi = 0;
    size_t ni = 0;
    size_t starPattern = none;  // pattern position just after the last "*" seen
    size_t starName = 0;        // name position that "*" has consumed up to
    // Greedy matching with one backtrack point, the most recent "*". For "*.log" against "a.log"
    // the star sets starPattern 1 and starName 0; "." fails on "a", so the star takes "a" (ni 1)
    // and ".log" then matches.
    while (ni < name.size()) {
        if (pi < pattern.size() && pattern[pi] == '*') {
            // A run of stars acts as one star.
            while (pi < pattern.size() && pattern[pi] == '*')
                ++pi;
            // A trailing star accepts whatever remains of the name.
            if (pi == pattern.size())
                return true;
            starPattern = pi;
            starName = ni;
            continue;
        }
        if (pi < pattern.size()) {
            size_t next = pi;
            const CharMatch m = matchElement(pattern, next, name[ni]);
            if (m == CharMatch::BadPattern)
                return false;
            if (m == CharMatch::Yes) {
                pi = next;
                ++ni;
                continue;
            }
        }
        // With no earlier star, a mismatch or a pattern that ran out before the name is final.
        if (starPattern == none)
            return false;
        // Let the last "*" take one more character and retry from there.
        pi = starPattern;
        ni = ++starName;
    }
    // The name is used up, and only trailing stars may remain: "a*" matches "a", but "a?" does
    // not.
    while (pi < pattern.size() && pattern[pi] == '*')
        ++pi;
    return pi == pattern.size();
}

bufFileReader::bufFileReader(UniqueFd fd)
    : _fd(std::move(fd)), _buf(std::make_unique<char[]>(kFileBufferSize)) {}

myutils::Result<size_t> bufFileReader::Read(char* data, size_t size) {
    // Close leaves _fd empty, which is how a later Read knows.
    if (!_fd)
        return myutils::Error("read: file already closed");
    if (size == 0)
        return size_t{0};
    // The file is read only when the buffer is empty, so a call never mixes buffered and fresh
    // bytes and may return fewer than size bytes.
    if (_begin == _end) {
        // Large reads bypass the buffer: copying them twice gains nothing.
        char* target = size >= kFileBufferSize ? data : _buf.get();
        // Small requests still fill the whole buffer: 7-byte reads cost one read of 32768 bytes,
        // then about 4681 copies before the next refill.
        const size_t want = size >= kFileBufferSize ? size : kFileBufferSize;
        ssize_t n;
        do {
            n = ::read(_fd.get(), target, want);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            return myutils::Error(std::string("read: ") + std::strerror(errno));
        // A direct read returns its count as is, with 0 at end of file.
        if (target == data)
            return static_cast<size_t>(n);
        _begin = 0;
        _end = static_cast<size_t>(n);
        // An empty refill means end of file; _begin == _end makes the next call try the file
        // again.
        if (_end == 0)
            return size_t{0};
    }
    // Only buffered bytes are copied; the same call never refills twice.
    const size_t count = std::min(size, _end - _begin);
    std::memcpy(data, _buf.get() + _begin, count);
    _begin += count;
    return count;
}

myutils::Status bufFileReader::Close() {
    if (!_fd)
        return myutils::Error("close: file already closed");
    // reset empties _fd even when close fails, so a second Close reports already closed.
    if (_fd.reset() != 0)
        return myutils::Error(std::string("close: ") + std::strerror(errno));
    return {};
}

bufFileWriter::bufFileWriter(UniqueFd fd)
    : _fd(std::move(fd)), _buf(std::make_unique<char[]>(kFileBufferSize)) {}

bufFileWriter::~bufFileWriter() {
    // After Close the descriptor is gone, so a closed writer is not flushed again.
    if (_fd)
        (void)Flush();
}

// Loops until every byte is accepted, retrying on EINTR and advancing past short writes; any other
// failure is stored in _error, which Write and Flush return from then on and Close passes on
// through Flush.
myutils::Status bufFileWriter::writeAll(const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(_fd.get(), data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            _error = myutils::Error(std::string("write: ") + std::strerror(errno));
            return *_error;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

myutils::Status bufFileWriter::Write(std::string_view data) {
    if (_error)
        return *_error;
    if (!_fd)
        return myutils::Error("write: file already closed");
    // Data that fits in the remaining space is only copied, with no system call.
    if (data.size() <= kFileBufferSize - _used) {
        std::memcpy(_buf.get() + _used, data.data(), data.size());
        _used += data.size();
        return {};
    }
    // Otherwise the buffered bytes go out first, so the file keeps the order of the calls.
    if (auto s = Flush(); !s)
        return s;
    // A piece of at least buffer size goes straight to the file; a smaller one starts a fresh
    // buffer.
    if (data.size() >= kFileBufferSize)
        return writeAll(data.data(), data.size());
    std::memcpy(_buf.get(), data.data(), data.size());
    _used = data.size();
    return {};
}

myutils::Status bufFileWriter::Flush() {
    if (_error)
        return *_error;
    if (!_fd)
        return myutils::Error("write: file already closed");
    // _used is cleared before writing, so a failed flush drops the buffered bytes while _error
    // keeps reporting the failure.
    const size_t used = std::exchange(_used, 0);
    return writeAll(_buf.get(), used);
}

myutils::Status bufFileWriter::Close() {
    if (!_fd)
        return myutils::Error("close: file already closed");
    // The descriptor is closed even when the flush failed.
    myutils::Status flushed = Flush();
    const int closed = _fd.reset();
    // errno is saved right after close, before anything else can change it.
    const int closeErrno = errno;
    // A flush error takes precedence over a close error.
    if (!flushed)
        return flushed;
    if (closed != 0)
        return myutils::Error(std::string("close: ") + std::strerror(closeErrno));
    return {};
}

namespace {

// Opens path with flags and moves to pos; the file is closed again on any failure.
myutils::Result<UniqueFd> openAt(const char* who, const std::string& path, int flags, int64_t pos) {
    // Mode 0777 applies only when O_CREAT creates the file, and the umask narrows it.
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0777));
    if (!fd)
        return osError("open", path, errno);
    // Zero and negative positions skip the seek, so both start at the first byte.
    if (pos > 0) {
        // Seeking past the end succeeds; a writer then leaves a hole of zero bytes before its
        // first byte.
        const off_t reached = ::lseek(fd.get(), static_cast<off_t>(pos), SEEK_SET);
        if (reached < 0)
            return osError("seek", path, errno);
        // lseek succeeded here, so errno is not set and the message names the requested position
        // instead.
        if (reached != pos) {
            return myutils::Error(std::string(who) + ": failed to seek file '" + path +
                                  "' to the position '" + std::to_string(pos) + "'");
        }
    }
    return fd;
}

}  // namespace

myutils::Result<std::unique_ptr<bufFileReader>> NewReaderPos(const std::string& path, int64_t pos) {
    auto fd = openAt("NewReaderPos", path, O_RDONLY, pos);
    if (!fd)
        return fd.error();
    // The descriptor moves out of the result into the reader, which owns it from here on.
    return std::make_unique<bufFileReader>(std::move(fd).value());
}

myutils::Result<std::unique_ptr<bufFileWriter>> NewWriterPos(const std::string& path, int64_t pos) {
    // Without O_TRUNC existing bytes stay, so writing overwrites in place and the tail beyond the
    // written range survives.
    auto fd = openAt("NewWriterPos", path, O_RDWR | O_CREAT, pos);
    if (!fd)
        return fd.error();
    return std::make_unique<bufFileWriter>(std::move(fd).value());
}

}  // namespace myfile
