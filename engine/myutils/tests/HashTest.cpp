/*
 * Checks the digest helpers against fixed expected values: the one-shot Hash by algorithm name,
 * hex encoding and decoding, the incremental Hasher fed in pieces, the BackgroundHasher, the
 * display names, and a Hasher that first reads a file's prefix and then takes the rest in pieces.
 * Each incremental check compares with a digest of the whole input, so how the input is split must
 * never change the result.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "myutils/Hash.h"

namespace {

TEST(HashTest, KnownDigests) {
    struct Case {
        const char* algorithm;
        const char* data;
        const char* hex;
    } cases[] = {
        {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"sha512", "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    };
    for (const auto& c : cases) {
        auto digest = myutils::Hash(c.algorithm, c.data);
        ASSERT_TRUE(digest) << c.algorithm;
        EXPECT_EQ(myutils::ToHex(digest.value()), c.hex);
    }
    // An unknown algorithm name yields an empty result instead of a digest.
    EXPECT_FALSE(myutils::Hash("no-such-digest", "abc"));
}

TEST(HashTest, HexRoundTripAndErrors) {
    // The explicit length 5 is needed because the literal starts with a zero byte. 0x7f and 0x80
    // sit on either side of char's sign bit, and 0xff is the top value.
    std::string bytes("\x00\x01\x7f\x80\xff", 5);
    EXPECT_EQ(myutils::ToHex(bytes), "00017f80ff");
    // Decoding accepts upper- and lowercase digits; encoding writes lowercase only.
    EXPECT_EQ(myutils::FromHex("00017F80ff").value(), bytes);
    // An odd length, a non-hex digit and a leading blank are each rejected.
    for (const char* bad : {"0", "0g", "zz", " 00"})
        EXPECT_FALSE(myutils::FromHex(bad)) << bad;
    // An empty string decodes to empty bytes, not to an error.
    EXPECT_EQ(myutils::FromHex("").value(), "");
}

using myutils::HashAlgorithm;

// The digests of the transfer checks, as the servers' HASH and X commands write them.
TEST(HashTest, IncrementalDigestsMatchTheKnownValuesInAnyPieces) {
    // A million bytes is far larger than any piece size below, so each split runs through many
    // updates.
    const std::string million(1'000'000, 'a');
    struct Case {
        HashAlgorithm algorithm;
        const std::string* data;
        const char* hex;
    };
    const std::string abc = "abc";
    const std::string none;
    const std::string digits = "123456789";
    const Case cases[] = {
        {HashAlgorithm::kSha256, &abc,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {HashAlgorithm::kSha256, &none,
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {HashAlgorithm::kSha256, &million,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {HashAlgorithm::kSha1, &abc, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {HashAlgorithm::kSha1, &none, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {HashAlgorithm::kMd5, &abc, "900150983cd24fb0d6963f7d28e17f72"},
        {HashAlgorithm::kMd5, &none, "d41d8cd98f00b204e9800998ecf8427e"},
        {HashAlgorithm::kCrc32, &digits, "cbf43926"},
        {HashAlgorithm::kCrc32, &none, "00000000"},
        {HashAlgorithm::kCrc32, &million, "dc25bfbc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(myutils::HashAlgorithmName(c.algorithm)) + " of " +
                     std::to_string(c.data->size()) + " bytes");
        // The hex text's length must match what the algorithm reports, for example 8 digits for
        // CRC-32.
        EXPECT_EQ(std::string(c.hex).size(), myutils::HashHexLength(c.algorithm));
        // The sizes are 1, 7 and 65536 bytes, plus one piece larger than the data, which feeds it
        // in a single call. Empty input gets no Update at all.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}, c.data->size() + 1}) {
            myutils::Hasher hasher(c.algorithm);
            for (size_t at = 0; at < c.data->size(); at += piece)
                hasher.Update(std::string_view(*c.data).substr(at, piece));
            EXPECT_EQ(hasher.HexDigest(), c.hex) << "pieces of " << piece;
            // The hasher starts over after a digest: a second file gets its own.
            hasher.Update(*c.data);
            EXPECT_EQ(hasher.HexDigest(), c.hex) << "again";
        }
    }
}

// The transfers' hasher gives the same digests whether it hashed inline (a small file) or
// on its thread (past kInlineBytes, and past the bound of what may wait), and starts over
// after each digest.
TEST(HashTest, TheBackgroundHasherGivesTheSameDigests) {
    // Five times kInlineBytes plus 3 bytes is well past the inline threshold and ends in a tail
    // that is not a whole multiple. The i ^ (i >> 9) pattern varies the bytes, so a dropped or
    // reordered piece changes the digest.
    std::string large(static_cast<size_t>(myutils::BackgroundHasher::kInlineBytes) * 5 + 3, '\0');
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i ^ (i >> 9));
    const std::string small = large.substr(0, 100000);
    for (auto algorithm : {HashAlgorithm::kSha256, HashAlgorithm::kMd5, HashAlgorithm::kCrc32}) {
        SCOPED_TRACE(myutils::HashAlgorithmName(algorithm));
        myutils::BackgroundHasher background(algorithm);
        // The small input is hashed before and after the large one. This shows the state starts
        // over after inline hashing and after threaded hashing alike.
        for (const std::string* data : {&small, static_cast<const std::string*>(&large), &small}) {
            myutils::Hasher expected(algorithm);
            expected.Update(*data);
            // Pieces of 65543 bytes, an odd size, so piece edges do not line up with the input's
            // size multiples.
            for (size_t at = 0; at < data->size(); at += 65536 + 7)
                background.Update(std::string_view(*data).substr(at, 65536 + 7));
            EXPECT_EQ(background.HexDigest(), expected.HexDigest()) << data->size();
        }
    }
    // Destroyed with data still waiting: the thread stops without hashing the rest.
    myutils::BackgroundHasher abandoned(HashAlgorithm::kSha256);
    // Two full large buffers are queued and the object then leaves scope. The test passes if the
    // destructor returns.
    abandoned.Update(large);
    abandoned.Update(large);
}

TEST(HashTest, NamesAreTheOnesTheTaskShows) {
    EXPECT_EQ(myutils::HashAlgorithmName(HashAlgorithm::kSha256), "SHA-256");
    EXPECT_EQ(myutils::HashAlgorithmName(HashAlgorithm::kSha1), "SHA-1");
    EXPECT_EQ(myutils::HashAlgorithmName(HashAlgorithm::kMd5), "MD5");
    EXPECT_EQ(myutils::HashAlgorithmName(HashAlgorithm::kCrc32), "CRC-32");
}

// A resumed transfer hashes the part it moved before from the file, then the rest as it
// passes: together they are the whole file's digest. Beyond the file's end is an error.
TEST(HashTest, FilePrefixAndThePiecesAfterItMakeTheWholeDigest) {
    // mkstemp replaces the XXXXXX in place, so path must be a writable array; it then names the
    // file for remove.
    char path[] = "/tmp/hashtest-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    // 3 MiB plus 17 bytes, a size that is not a multiple of any power-of-two block.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 131 + i / 7);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    for (auto algorithm : {HashAlgorithm::kSha256, HashAlgorithm::kCrc32}) {
        myutils::Hasher whole(algorithm);
        whole.Update(data);
        const std::string expected = whole.HexDigest();
        // Prefixes of nothing, one byte, 1 MiB and the whole file. With the whole file, the
        // following Update gets an empty view.
        for (size_t prefix : {size_t{0}, size_t{1}, size_t{1} << 20, data.size()}) {
            myutils::Hasher resumed(algorithm);
            // The write left fd's position at the end, so the prefix has to be read from offset 0
            // regardless of that position.
            ASSERT_TRUE(resumed.UpdateFromFile(fd, static_cast<int64_t>(prefix))) << prefix;
            resumed.Update(std::string_view(data).substr(prefix));
            EXPECT_EQ(resumed.HexDigest(), expected) << prefix;
        }
    }
    myutils::Hasher beyond(HashAlgorithm::kMd5);
    // Asking for one byte more than the file holds fails.
    EXPECT_FALSE(beyond.UpdateFromFile(fd, static_cast<int64_t>(data.size()) + 1));
    ::close(fd);
    // The file is removed by name, since mkstemp created it on disk.
    std::remove(path);
}

}  // namespace
