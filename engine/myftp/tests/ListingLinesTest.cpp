// The listing's line reader against reads scripted piece by piece: a socket hands a listing
// over in pieces cut anywhere, and which cuts a real server produces depends on the load.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "myftp/ListingLines.h"

namespace {

using myftp::kMaxListingLine;
using myftp::ReadListingLines;

// Hands out the pieces one per read (split further when the reader asks for less), then the
// end of the stream, or failure instead of the end when set.
class ScriptedReads {
  public:
    explicit ScriptedReads(std::vector<std::string> pieces, bool failAtEnd = false)
        : _pieces(std::move(pieces)), _failAtEnd(failAtEnd) {}

    myutils::Result<size_t> operator()(char* buffer, size_t size) {
        ++_reads;
        while (_next < _pieces.size() && _offset == _pieces[_next].size()) {
            ++_next;
            _offset = 0;
        }
        if (_next == _pieces.size()) {
            if (_failAtEnd)
                return myutils::Error::Network("connection reset");
            return size_t{0};
        }
        const std::string& piece = _pieces[_next];
        const size_t n = std::min(size, piece.size() - _offset);
        std::memcpy(buffer, piece.data() + _offset, n);
        _offset += n;
        return n;
    }
    int Reads() const { return _reads; }

  private:
    std::vector<std::string> _pieces;
    bool _failAtEnd;
    size_t _next = 0;
    size_t _offset = 0;
    int _reads = 0;
};

struct Outcome {
    std::vector<std::string> lines;
    std::string error;  // empty: success
    bool stopped = false;
};

Outcome ReadAll(ScriptedReads& reads, size_t readSize = myftp::kListingReadSize,
                size_t stopAfter = SIZE_MAX) {
    Outcome outcome;
    auto status = ReadListingLines([&](char* buffer, size_t size) { return reads(buffer, size); },
                                   [&](std::string_view line) {
                                       if (outcome.lines.size() == stopAfter)
                                           return false;
                                       outcome.lines.emplace_back(line);
                                       return true;
                                   },
                                   outcome.stopped, readSize);
    if (!status)
        outcome.error = status.error().text();
    return outcome;
}

// Every way of cutting a listing in two or three pieces, and pieces of every fixed size,
// gives the same lines: a line or its CR LF split between reads is put back together.
TEST(ListingLinesTest, LinesCutAnywhereBetweenReadsComeOutWhole) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"CR LF", "type=file; a\r\ntype=dir; b c\r\n", {"type=file; a", "type=dir; b c"}},
        {"LF only", "a\nbb\n", {"a", "bb"}},
        {"last line without end", "a\r\nlast", {"a", "last"}},
        {"last line ending in CR only", "a\r\nlast\r", {"a", "last"}},
        {"blank lines", "\r\n\r\nx\r\n", {"", "", "x"}},
        {"one CR taken, a second kept", "x\r\r\n", {"x\r"}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t n = c.text.size();
        std::vector<std::vector<std::string>> cuts;
        for (size_t i = 0; i <= n; ++i) {
            for (size_t j = i; j <= n; ++j)
                cuts.push_back({c.text.substr(0, i), c.text.substr(i, j - i), c.text.substr(j)});
        }
        for (size_t size = 1; size <= n; ++size) {
            std::vector<std::string> pieces;
            for (size_t at = 0; at < n; at += size)
                pieces.push_back(c.text.substr(at, size));
            cuts.push_back(pieces);
        }
        for (const auto& pieces : cuts) {
            ScriptedReads reads(pieces);
            const Outcome outcome = ReadAll(reads);
            EXPECT_EQ(outcome.error, "");
            EXPECT_FALSE(outcome.stopped);
            EXPECT_EQ(outcome.lines, c.lines) << "pieces of " << pieces[0].size() << ", "
                                              << (pieces.size() > 1 ? pieces[1].size() : 0);
        }
        // A buffer smaller than a line grows to hold it.
        for (size_t readSize : {size_t{1}, size_t{2}, size_t{3}}) {
            ScriptedReads reads({c.text});
            const Outcome outcome = ReadAll(reads, readSize);
            EXPECT_EQ(outcome.error, "");
            EXPECT_EQ(outcome.lines, c.lines) << "reads of " << readSize;
        }
    }
}

TEST(ListingLinesTest, LongLinesUpToTheBoundAndNoFurther) {
    const std::string longest(kMaxListingLine, 'n');
    {
        // As long as the bound allows, cut over many reads, with its CR LF.
        ScriptedReads reads(
            {"a\r\n" + longest.substr(0, 100000), longest.substr(100000), "\r\nz\r\n"});
        const Outcome outcome = ReadAll(reads);
        EXPECT_EQ(outcome.error, "");
        ASSERT_EQ(outcome.lines.size(), 3u);
        EXPECT_EQ(outcome.lines[1], longest);
        EXPECT_EQ(outcome.lines[2], "z");
    }
    for (const std::string& ending : {std::string("\r\n"), std::string("")}) {
        ScriptedReads reads({"a\r\n" + longest + "n" + ending});
        const Outcome outcome = ReadAll(reads);
        EXPECT_EQ(outcome.error, "line too long: more than 1048576 bytes");
        EXPECT_EQ(outcome.lines, std::vector<std::string>{"a"});
    }
    {
        // A line without end is given up at the bound, not read until the server stops.
        std::vector<std::string> endless(100, std::string(64 * 1024, 'x'));
        ScriptedReads reads(endless);
        const Outcome outcome = ReadAll(reads);
        EXPECT_EQ(outcome.error, "line too long: more than 1048576 bytes");
        EXPECT_LT(reads.Reads(), 40);
    }
}

TEST(ListingLinesTest, AFailedReadOrAStoppingSinkEndsTheReading) {
    {
        // A line cut by a broken connection is not handed on as if it were whole.
        ScriptedReads reads({"a\r\nb\r\n", "half"}, true);
        const Outcome outcome = ReadAll(reads);
        EXPECT_EQ(outcome.error, "connection reset");
        EXPECT_EQ(outcome.lines, (std::vector<std::string>{"a", "b"}));
    }
    {
        ScriptedReads reads({"a\r\nb\r\nc\r\n", "d\r\n", "e\r\n"});
        const Outcome outcome = ReadAll(reads, myftp::kListingReadSize, 2);
        EXPECT_EQ(outcome.error, "");
        EXPECT_TRUE(outcome.stopped);
        EXPECT_EQ(outcome.lines, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(reads.Reads(), 1) << "nothing more is read once the sink stopped";
    }
    {
        // The last line without an end can stop the reading too.
        ScriptedReads reads({"a\r\nb"});
        const Outcome outcome = ReadAll(reads, myftp::kListingReadSize, 1);
        EXPECT_TRUE(outcome.stopped);
        EXPECT_EQ(outcome.lines, std::vector<std::string>{"a"});
    }
}

}  // namespace
