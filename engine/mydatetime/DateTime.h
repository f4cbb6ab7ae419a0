#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "myutils/Clock.h"
#include "myutils/Error.h"

namespace mydatetime {

// A point in time together with the UTC offset it is shown in.
struct DateTime {
    int64_t UnixMillis = 0;     // milliseconds since 1970-01-01 UTC
    int32_t OffsetSeconds = 0;  // local zone ahead of UTC; 0 shows the time in UTC

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// The calendar fields of a DateTime in its own zone (proleptic Gregorian calendar).
struct CivilTime {
    int Year = 0;
    int Month = 1;   // 1-12
    int Day = 1;     // 1-31
    int Hour = 0;    // 0-23
    int Minute = 0;  // 0-59
    int Second = 0;  // 0-59
    int Millisecond = 0;
    int Weekday = 0;  // 0 Sunday ... 6 Saturday
};

// The instant in UTC.
DateTime Utc(int64_t unixMillis);
DateTime Utc(std::chrono::system_clock::time_point t);
// The instant as a system clock time point (the zone plays no part).
inline std::chrono::system_clock::time_point ToSystemTime(const DateTime& t) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(t.UnixMillis));
}
// The instant in the local zone that clock reports for it.
DateTime Local(int64_t unixMillis, const myutils::Clock& clock = *myutils::Clock::Real());
// The clock's current time in its local zone.
DateTime Now(const myutils::Clock& clock = *myutils::Clock::Real());

CivilTime ToCivil(const DateTime& t);
// The instant whose fields in a zone offsetSeconds ahead of UTC are c (Weekday is ignored).
DateTime FromCivil(const CivilTime& c, int32_t offsetSeconds = 0);

enum class PatternToken : uint8_t;

// A pattern read into its tokens once, for code that formats or parses many times with the
// same one (a listing formats a time per entry). The tokens and their meaning are those of
// Format and Parse below.
class Pattern {
  public:
    explicit Pattern(std::string_view pattern);

    std::string Format(const DateTime& t) const;
    // Format, appended to out.
    void AppendTo(std::string& out, const DateTime& t) const;
    myutils::Result<DateTime> Parse(std::string_view text) const;

  private:
    struct Part {
        PatternToken token;
        uint32_t offset;  // where its characters are in _text
        uint32_t length;
    };
    std::string_view textOf(const Part& part) const {
        return std::string_view(_text).substr(part.offset, part.length);
    }

    std::string _text;
    std::vector<Part> _parts;
};

// Replaces the tokens of pattern by the fields of t in t's zone; every other character is
// copied. At each position the longest token wins; tokens are case-sensitive:
// yyyy MMM MM M dddd ddd dd d HH hh h mm m ss s tt fff. Never fails.
std::string Format(const DateTime& t, std::string_view pattern);
// The same as Format.
std::string Time2String(const DateTime& t, std::string_view pattern);

// Reads text laid out as pattern (same tokens as Format) as a UTC instant. Two-letter number
// tokens and fff take exactly that many digits, one-letter ones one or two; names are
// English and case-sensitive; a weekday is read but not checked. Right after a seconds
// field a fraction ("." and digits) is accepted even when the pattern has none, unless the
// pattern itself continues with ".". Fields missing from the pattern default to year 0,
// January, day 1, midnight. Fails with a text naming the part that did not fit.
myutils::Result<DateTime> Parse(std::string_view text, std::string_view pattern);

}  // namespace mydatetime
