#include "myftp/ListingLines.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace myftp {

myutils::Status ReadListingLines(const ListingRead& read, const ListingLineSink& addLine,
                                 bool& stopped, size_t readSize) {
    stopped = false;
    size_t capacity = readSize;
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    size_t begin = 0;  // the first byte not handed on
    size_t end = 0;    // past the last byte read
    const auto lineTooLong = [] {
        return myutils::Error("line too long: more than " + std::to_string(kMaxListingLine) +
                              " bytes");
    };
    // Hands on the line that ends at last (its "\n" not included), without a "\r" before
    // that; false when the line is too long (tooLong set) or addLine stops the reading.
    bool tooLong = false;
    const auto handOn = [&](size_t last) {
        std::string_view line(buffer.get() + begin, last - begin);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.size() > kMaxListingLine) {
            tooLong = true;
            return false;
        }
        return addLine(line);
    };
    const auto notHandedOn = [&]() -> myutils::Status {
        if (tooLong)
            return lineTooLong();
        stopped = true;
        return {};
    };
    for (;;) {
        if (begin == end) {
            begin = end = 0;
        } else if (begin > 0) {
            std::memmove(buffer.get(), buffer.get() + begin, end - begin);
            end -= begin;
            begin = 0;
        }
        if (end == capacity) {
            // One line fills the whole buffer: room for more of it.
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), buffer.get(), end);
            buffer = std::move(larger);
            capacity *= 2;
        }
        auto got = read(buffer.get() + end, std::min(capacity - end, readSize));
        if (!got)
            return got.error();
        if (got.value() == 0)
            break;
        // The bytes before the new ones hold no line end.
        size_t scan = end;
        end += got.value();
        while (const void* found = std::memchr(buffer.get() + scan, '\n', end - scan)) {
            const auto last = static_cast<size_t>(static_cast<const char*>(found) - buffer.get());
            if (!handOn(last))
                return notHandedOn();
            begin = scan = last + 1;
        }
        // A line without an end is given up at the bound rather than read on.
        if (end - begin > kMaxListingLine + 1)
            return lineTooLong();
    }
    // The last line may lack its end.
    if (begin < end && !handOn(end))
        return notHandedOn();
    return {};
}

}  // namespace myftp
