/*
 * Hash gives a one-shot digest through OpenSSL, looking the algorithm up by name. Hasher feeds
 * pieces either to zlib's crc32 or to an EVP context in its private State. Its HexDigest both
 * finishes one digest and starts the next, so the constructor calls it once. BackgroundHasher
 * hashes early pieces inline, then passes copies to its own thread through a byte-bounded queue
 * under _mutex, and its HexDigest waits for that queue to drain.
 */
#include "myutils/Hash.h"

#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace myutils {
namespace {

struct MdDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One row per algorithm: the names and sizes are written once.
struct AlgorithmRow {
    HashAlgorithm algorithm;
    std::string_view name;
    size_t hexLength;
};
constexpr AlgorithmRow kAlgorithms[] = {
    {HashAlgorithm::kSha256, "SHA-256", 64},
    {HashAlgorithm::kSha1, "SHA-1", 40},
    {HashAlgorithm::kMd5, "MD5", 32},
    {HashAlgorithm::kCrc32, "CRC-32", 8},
};

const AlgorithmRow& RowOf(HashAlgorithm algorithm) {
    for (const auto& row : kAlgorithms) {
        if (row.algorithm == algorithm)
            return row;
    }
    // An algorithm value missing from the table falls back to the SHA-256 row.
    return kAlgorithms[0];
}

const EVP_MD* DigestOf(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::kSha256:
            return EVP_sha256();
        case HashAlgorithm::kSha1:
            return EVP_sha1();
        case HashAlgorithm::kMd5:
            return EVP_md5();
        case HashAlgorithm::kCrc32:
            return nullptr;
    }
    return nullptr;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

Result<std::string> Hash(std::string_view algorithm, std::string_view data) {
    std::unique_ptr<EVP_MD, MdDeleter> md(
        EVP_MD_fetch(nullptr, std::string(algorithm).c_str(), nullptr));
    if (!md)
        return Error("hash: unknown algorithm " + std::string(algorithm));
    // Sized from the algorithm's digest size, then trimmed to the size EVP_Digest reports.
    std::string digest(static_cast<size_t>(EVP_MD_get_size(md.get())), '\0');
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size,
                   md.get(), nullptr) != 1) {
        return Error("hash: digest failed");
    }
    digest.resize(size);
    return digest;
}

std::string ToHex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        hex.push_back(kDigits[b >> 4]);
        hex.push_back(kDigits[b & 0x0f]);
    }
    return hex;
}

std::string_view HashAlgorithmName(HashAlgorithm algorithm) {
    return RowOf(algorithm).name;
}

size_t HashHexLength(HashAlgorithm algorithm) {
    return RowOf(algorithm).hexLength;
}

struct Hasher::State {
    std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx;
    uLong crc = 0;
    bool failed = false;
};

Hasher::Hasher(HashAlgorithm algorithm) : _algorithm(algorithm), _state(std::make_unique<State>()) {
    (void)HexDigest();  // starts the first digest
}

Hasher::~Hasher() = default;

void Hasher::Update(std::string_view data) {
    if (_algorithm == HashAlgorithm::kCrc32) {
        // crc32 takes a uInt length: large pieces go in parts.
        while (!data.empty()) {
            // Pieces of at most 2^30 bytes always fit in uInt; for example, 3 GiB goes in as three
            // calls.
            const auto part = static_cast<uInt>(std::min<size_t>(data.size(), 1u << 30));
            _state->crc = ::crc32(_state->crc, reinterpret_cast<const Bytef*>(data.data()), part);
            data.remove_prefix(part);
        }
        return;
    }
    // After one failure, later pieces are skipped and HexDigest returns empty for this digest.
    if (!_state->failed && EVP_DigestUpdate(_state->ctx.get(), data.data(), data.size()) != 1)
        _state->failed = true;
}

Status ReadFilePrefix(int fd, int64_t length, const std::function<void(std::string_view)>& sink) {
    constexpr size_t kBufferSize = size_t{1} << 20;
    auto buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
    for (int64_t offset = 0; offset < length;) {
        const auto want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(kBufferSize), length - offset));
        const ssize_t n = ::pread(fd, buffer.get(), want, offset);
        // A read interrupted by a signal is retried at the same offset.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return Error::Local(std::string("hash: read: ") + std::strerror(errno));
        // End of file came before length bytes; the sink has already received what was read.
        if (n == 0)
            return Error::Local("hash: the file is shorter than " + std::to_string(length) +
                                " bytes");
        sink(std::string_view(buffer.get(), static_cast<size_t>(n)));
        offset += n;
    }
    return {};
}

std::string Hasher::HexDigest() {
    std::string hex;
    if (_algorithm == HashAlgorithm::kCrc32) {
        // Most significant byte first, so 0x1234abcd prints as 1234abcd.
        const auto crc = static_cast<uint32_t>(_state->crc);
        const char bytes[] = {static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                              static_cast<char>(crc >> 8), static_cast<char>(crc)};
        hex = ToHex(std::string_view(bytes, sizeof(bytes)));
        // Resets to zlib's starting value for the next digest.
        _state->crc = ::crc32(0, nullptr, 0);
        return hex;
    }
    if (_state->ctx && !_state->failed) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(_state->ctx.get(), digest, &size) == 1)
            hex = ToHex(std::string_view(reinterpret_cast<const char*>(digest), size));
    }
    // The first call creates the context; later calls reuse it.
    if (!_state->ctx)
        _state->ctx.reset(EVP_MD_CTX_new());
    _state->failed =
        !_state->ctx || EVP_DigestInit_ex(_state->ctx.get(), DigestOf(_algorithm), nullptr) != 1;
    return hex;
}

BackgroundHasher::BackgroundHasher(HashAlgorithm algorithm) : _hasher(algorithm) {}

BackgroundHasher::~BackgroundHasher() {
    // request_stop plus NotifyAll wakes run from its wait; the jthread, declared last, is
    // destroyed first and so joins before the queue and hasher go.
    _thread.request_stop();
    _changed.NotifyAll();
}

void BackgroundHasher::Update(std::string_view data) {
    if (data.empty())
        return;
    if (!_thread.joinable()) {
        // _added counts the piece that crosses the limit. With pieces of 3 MiB, the first two are
        // hashed here (_added becomes 3, then 6 MiB) and the third starts the thread.
        if (_added < kInlineBytes) {
            _added += static_cast<int64_t>(data.size());
            _hasher.Update(data);
            return;
        }
        _thread = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    MutexLock lock(_mutex);
    // Bounded: a disk or link faster than the hash waits for it rather than piling up data.
    _changed.Wait(_mutex, [&]() REQUIRES(_mutex) { return _pendingBytes < kMaxPending; });
    std::string copy;
    // Reusing a hashed buffer keeps its capacity, sparing an allocation per piece.
    if (!_spare.empty()) {
        copy = std::move(_spare.back());
        _spare.pop_back();
    }
    copy.assign(data);
    _pendingBytes += copy.size();
    _pending.push_back(std::move(copy));
    _changed.NotifyAll();
}

Status BackgroundHasher::UpdateFromFile(int fd, int64_t length) {
    return ReadFilePrefix(fd, length, [this](std::string_view data) { Update(data); });
}

std::string BackgroundHasher::HexDigest() {
    // Restarts the inline count, though once the thread exists every piece goes through it.
    _added = 0;
    MutexLock lock(_mutex);
    // An empty queue with _busy false means the thread no longer touches _hasher, so this thread
    // may finish it.
    _changed.Wait(_mutex, [&]() REQUIRES(_mutex) { return _pending.empty() && !_busy; });
    return _hasher.HexDigest();
}

void BackgroundHasher::run(std::stop_token stop) {
    for (;;) {
        std::string piece;
        {
            MutexLock lock(_mutex);
            // False only when stop is requested with nothing queued; queued pieces are still
            // taken.
            if (!_changed.Wait(_mutex, stop, [&]() REQUIRES(_mutex) { return !_pending.empty(); }))
                return;
            piece = std::move(_pending.front());
            _pending.pop_front();
            // Set before unlocking, so HexDigest never sees an empty queue while a piece is still
            // being hashed.
            _busy = true;
        }
        _hasher.Update(piece);
        MutexLock lock(_mutex);
        _busy = false;
        // Bytes leave the count only after hashing, so the bound in Update includes the piece in
        // flight.
        _pendingBytes -= piece.size();
        if (_spare.size() < 4)
            _spare.push_back(std::move(piece));
        _changed.NotifyAll();
    }
}

Result<std::string> FromHex(std::string_view hex) {
    if (hex.size() % 2 != 0)
        return Error("encoding/hex: odd length hex string");
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexValue(hex[i]);
        int lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return Error("encoding/hex: invalid byte");
        // The high digit fills the top four bits: "3F" gives 3 << 4 | 15, the byte 0x3f.
        bytes.push_back(static_cast<char>((hi << 4) | lo));
    }
    return bytes;
}

}  // namespace myutils
