/*
 * Round trip and error tests for the zlib compressor and decompressor. Compress pushes input
 * through a compressor in fixed-size writes and collects what its sink receives. Decompress pulls
 * that stream back through a decompressor whose source hands over a bounded number of bytes per
 * call. The tests vary data, level and piece sizes, then check a bad level, bad or cut input and a
 * failing sink.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "myftp/ZlibStream.h"

namespace {

using myftp::ZlibCompressor;
using myftp::ZlibDecompressor;

// Each Write gets at most writeSize bytes, so a size of 3 gives many tiny writes; Close comes
// after the last Write, and the test takes what the sink holds after it as the whole stream.
std::string Compress(const std::string& data, int level, size_t writeSize) {
    std::string out;
    auto compressor = ZlibCompressor::Create(level, [&](std::string_view bytes) {
        out.append(bytes);
        return myutils::Status();
    });
    EXPECT_TRUE(compressor);
    for (size_t at = 0; at < data.size(); at += writeSize) {
        EXPECT_TRUE(compressor.value()->Write(std::string_view(data).substr(at, writeSize)));
    }
    EXPECT_TRUE(compressor.value()->Close());
    return out;
}

// The source returns at most feedSize bytes per call and 0 once fed reaches the end; reading stops
// on the first 0 from Read, on an error, or after a million reads with "no end", so a decompressor
// that never signals the end fails instead of hanging.
myutils::Result<std::string> Decompress(const std::string& compressed, size_t feedSize) {
    size_t fed = 0;
    ZlibDecompressor decompressor([&](std::span<char> buffer) -> myutils::Result<size_t> {
        size_t n = std::min({buffer.size(), feedSize, compressed.size() - fed});
        std::copy_n(compressed.data() + fed, n, buffer.data());
        fed += n;
        return n;
    });
    std::string out;
    char buffer[777];
    for (int guard = 0; guard < 1'000'000; ++guard) {
        auto got = decompressor.Read(buffer);
        if (!got)
            return got.error();
        if (got.value() == 0)
            return out;
        out.append(buffer, got.value());
    }
    return myutils::Error("no end");
}

TEST(ZlibStreamTest, RoundTripsAcrossPieceSizes) {
    std::mt19937 random(7);
    std::string noisy(300'000, '\0');
    for (char& c : noisy)
        c = static_cast<char>(random());
    // Empty input, one byte, a long run of one byte and random bytes that hardly compress, each at
    // four levels including 0.
    const std::string inputs[] = {"", "x", std::string(200'000, 'a'), noisy};
    for (const auto& input : inputs) {
        for (int level : {0, 1, 7, 9}) {
            std::string compressed = Compress(input, level, 65536);
            ASSERT_EQ(compressed.substr(0, 1), "\x78");  // zlib header, not raw deflate
            auto restored = Decompress(compressed, 1000);
            ASSERT_TRUE(restored);
            EXPECT_EQ(restored.value(), input);
        }
    }
    // Odd write and feed sizes.
    auto restored = Decompress(Compress(noisy, 7, 3), 1);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored.value(), noisy);
}

TEST(ZlibStreamTest, Errors) {
    EXPECT_FALSE(ZlibCompressor::Create(10, [](std::string_view) { return myutils::Status(); }));
    // Text that is no zlib stream and a stream cut in half must both fail rather than return part
    // of the data.
    EXPECT_FALSE(Decompress("not zlib at all", 100));
    std::string truncated = Compress(std::string(10000, 'z'), 7, 100);
    truncated.resize(truncated.size() / 2);
    EXPECT_FALSE(Decompress(truncated, 100));
    // A sink failure reaches the writer.
    auto failing = ZlibCompressor::Create(
        0, [](std::string_view) { return myutils::Status(myutils::Error("sink broke", true)); });
    ASSERT_TRUE(failing);
    auto status = failing.value()->Write(std::string(100'000, 'q'));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "sink broke");
}

}  // namespace
