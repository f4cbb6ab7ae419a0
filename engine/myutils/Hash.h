#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "myutils/Error.h"
#include "myutils/Mutex.h"

namespace myutils {

// Digest of data with the named algorithm ("sha256", "sha512", ...), as raw bytes.
// Fails when the algorithm is unknown to the crypto library.
Result<std::string> Hash(std::string_view algorithm, std::string_view data);

// Lowercase hexadecimal text of bytes.
std::string ToHex(std::string_view bytes);

// Bytes of a hexadecimal text (either case); fails on odd length or a non-hex character.
Result<std::string> FromHex(std::string_view hex);

// The digests a file transfer is checked with, strongest first.
enum class HashAlgorithm { kSha256, kSha1, kMd5, kCrc32 };

// The name people read: "SHA-256", "SHA-1", "MD5" or "CRC-32".
std::string_view HashAlgorithmName(HashAlgorithm algorithm);
// How many hexadecimal digits the algorithm's digest has (64, 40, 32, 8).
size_t HashHexLength(HashAlgorithm algorithm);

// Reads the first length bytes of the file at fd with pread and hands them to sink in pieces.
// Fails when the file cannot be read or is shorter.
Status ReadFilePrefix(int fd, int64_t length, const std::function<void(std::string_view)>& sink);

// A digest computed piece by piece, as data passes (CRC-32 as zlib's crc32, the rest through
// the crypto library). Not thread-safe; one object per stream of data.
class Hasher {
  public:
    explicit Hasher(HashAlgorithm algorithm);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    HashAlgorithm algorithm() const { return _algorithm; }
    void Update(std::string_view data);
    // Adds the first length bytes of the file at fd, read from offset 0 with pread (the
    // descriptor's position stays). Fails when the file cannot be read or is shorter.
    Status UpdateFromFile(int fd, int64_t length) {
        return ReadFilePrefix(fd, length, [this](std::string_view data) { Update(data); });
    }
    // The lowercase hexadecimal digest of everything added, or empty when the crypto library
    // refused the algorithm; the hasher then starts over.
    std::string HexDigest();

  private:
    struct State;
    HashAlgorithm _algorithm;
    std::unique_ptr<State> _state;
};

// A Hasher on a thread of its own: Update hands a copy of the data over and returns at once
// (unless kMaxPending bytes already wait), so that hashing a transfer's data overlaps moving
// it instead of adding to its time. The first kInlineBytes are hashed on the calling thread:
// for a small file, starting a thread costs more than the hash. Update, UpdateFromFile and
// HexDigest from one thread.
class BackgroundHasher {
  public:
    static constexpr size_t kMaxPending = size_t{8} << 20;
    static constexpr int64_t kInlineBytes = int64_t{4} << 20;

    explicit BackgroundHasher(HashAlgorithm algorithm);
    // Stops the thread and joins it.
    ~BackgroundHasher();
    BackgroundHasher(const BackgroundHasher&) = delete;
    BackgroundHasher& operator=(const BackgroundHasher&) = delete;

    HashAlgorithm algorithm() const { return _hasher.algorithm(); }
    void Update(std::string_view data);
    // As Hasher::UpdateFromFile, read on the calling thread and hashed on the other.
    Status UpdateFromFile(int fd, int64_t length);
    // Waits until everything handed over is hashed; then as Hasher::HexDigest.
    std::string HexDigest();

  private:
    void run(std::stop_token stop);

    Hasher _hasher;      // used by the thread while _busy, else by the caller
    int64_t _added = 0;  // the caller's
    Mutex _mutex;
    CondVar _changed;
    std::deque<std::string> _pending GUARDED_BY(_mutex);
    size_t _pendingBytes GUARDED_BY(_mutex) = 0;
    bool _busy GUARDED_BY(_mutex) = false;
    std::vector<std::string> _spare GUARDED_BY(_mutex);  // hashed buffers, for reuse
    std::jthread _thread;  // started at kInlineBytes; last: joined before the members it uses go
};

}  // namespace myutils
