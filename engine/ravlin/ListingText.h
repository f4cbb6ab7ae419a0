#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ravlin {

// The text of a directory listing as Do_List hands it out: one line per entry,
// "name;true|false;size;yyyy/MM/dd HH:mm:ss[;link]\r\n". It is written straight into a block
// on the C heap that crosses the C boundary as it is, so a listing of hundreds of thousands
// of entries is never held twice.
//
// Threads: one object is used by one thread at a time.
class ListingText {
  public:
    using Instant = std::chrono::system_clock::time_point;

    ListingText() = default;
    ~ListingText();
    ListingText(ListingText&& other) noexcept;
    ListingText& operator=(ListingText&& other) noexcept;
    ListingText(const ListingText&) = delete;
    ListingText& operator=(const ListingText&) = delete;

    // Appends one entry's line. The time is shown in UTC, to the second; without one the
    // line shows "0001/01/01 00:00:00", so that every line keeps its four fields. A link
    // gets ";link" after the time. The name is written as it is (a ";" in it included).
    void AppendLine(std::string_view name, bool isDir, uint64_t size,
                    std::optional<Instant> modified, bool isLink);
    // Forgets the text and gives its memory back.
    void Clear();

    std::string_view View() const { return {_data ? _data : "", _size}; }
    size_t Size() const { return _size; }

    // Hands the text over as a NUL-terminated block of Size() + 1 bytes on the C heap, which
    // the receiver releases with free(); never null (an empty text is ""). Leaves this
    // object empty. Running out of memory ends the process, as for every C-heap text.
    char* Release();

  private:
    // Room for at least more bytes and a NUL after the text.
    void reserveMore(size_t more);

    char* _data = nullptr;  // malloc'd; _capacity bytes
    size_t _size = 0;
    size_t _capacity = 0;
};

}  // namespace ravlin
