#include "myftp/FTPFileEntry.h"

#include <array>
#include <cctype>
#include <charconv>

#include "mydatetime/DateTime.h"
#include "myutils/Text.h"

namespace myftp {
namespace {

using Instant = FTPFileEntry::Instant;

// A decimal number, or 0 when the text is not one.
int64_t ParseDecimal(std::string_view text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size())
        return 0;
    return value;
}

std::optional<Instant> UtcInstant(int year, int month, int day, int hour, int minute, int second) {
    using namespace std::chrono;
    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    // The clock counts nanoseconds in 64 bits: about 1678 to 2261 is all it can hold.
    if (year < 1678 || year > 2261)
        return std::nullopt;
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    auto time = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
    return time_point_cast<Instant::duration>(time);
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthNumber(std::string_view name) {
    for (size_t i = 0; i < kMonths.size(); ++i) {
        if (kMonths[i] == name)
            return static_cast<int>(i) + 1;
    }
    return 0;
}

int CurrentUtcYear(Instant now) {
    auto days = std::chrono::floor<std::chrono::days>(now);
    return static_cast<int>(std::chrono::year_month_day(days).year());
}

// Splits off the next blank-separated field of a LIST line; runs of blanks separate once.
std::string_view NextField(std::string_view& rest) {
    size_t start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    size_t end = rest.find(' ');
    std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    return myutils::Trim(field, " \t\r\n\v\f");
}

}  // namespace

std::optional<Instant> ParseFtpTimestamp(std::string_view text) {
    auto parsed = mydatetime::Parse(text, "yyyyMMddHHmmss");
    if (!parsed)
        return std::nullopt;
    // The clock counts nanoseconds in 64 bits: about 1678 to 2261 is all it can hold.
    int year = mydatetime::ToCivil(parsed.value()).Year;
    if (year < 1678 || year > 2261)
        return std::nullopt;
    return mydatetime::ToSystemTime(parsed.value());
}

FTPFileEntry newFTPFileEntry(std::string_view line, std::string_view command) {
    return newFTPFileEntry(line, command, std::chrono::system_clock::now());
}

FTPFileEntry newFTPFileEntry(std::string_view line, std::string_view command, Instant now) {
    FTPFileEntry entry;
    entry._entry = std::string(line);

    if (command == "MLSD" || command == "MLST") {
        // Facts never contain a blank; the first blank starts the name, so a name may itself
        // hold ";" (splitting at the last ";" would turn "a;b" into a different file).
        size_t blank = line.find(' ');
        std::string_view facts = line.substr(0, blank);
        for (size_t start = 0; start < facts.size();) {
            size_t semicolon = facts.find(';', start);
            if (semicolon == std::string_view::npos)
                break;  // text after the last ";" is no fact
            std::string_view fact = facts.substr(start, semicolon - start);
            start = semicolon + 1;
            size_t equals = fact.find('=');
            if (equals == std::string_view::npos)
                continue;
            std::string key(myutils::Trim(fact.substr(0, equals), " "));
            for (char& c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string_view value = fact.substr(equals + 1);
            value = myutils::Trim(value.substr(0, value.find('=')), " ");
            if (key == "size") {
                entry._size = ParseDecimal(value);
            } else if (key == "type") {
                entry._type = std::string(value);
            } else if (key == "modify") {
                entry._modifiedTime = ParseFtpTimestamp(value);
            }
        }
        if (blank != std::string_view::npos)
            entry._filename = std::string(line.substr(blank + 1));
    } else if (command == "LIST") {
        std::string_view rest = line;
        std::string_view permissions = NextField(rest);
        if (!permissions.empty()) {
            char kind = permissions[0];
            entry._type = kind == '-' ? "file" : kind == 'd' ? "dir" : std::string(1, kind);
        }
        for (int skipped = 0; skipped < 3; ++skipped)
            NextField(rest);
        std::string_view size = NextField(rest);
        if (!size.empty() && size.back() == ',') {
            // A device shows "major, minor" where files show their size.
            NextField(rest);
        } else if (!size.empty()) {
            entry._size = ParseDecimal(size);
        }
        std::string_view monthName = NextField(rest);
        if (int month = MonthNumber(monthName); month != 0) {
            int day = static_cast<int>(ParseDecimal(NextField(rest)));
            std::string_view yearOrTime = NextField(rest);
            size_t colon = yearOrTime.find(':');
            if (colon == std::string_view::npos) {
                entry._modifiedTime =
                    UtcInstant(static_cast<int>(ParseDecimal(yearOrTime)), month, day, 0, 0, 0);
            } else {
                entry._modifiedTime =
                    UtcInstant(CurrentUtcYear(now), month, day,
                               static_cast<int>(ParseDecimal(yearOrTime.substr(0, colon))),
                               static_cast<int>(ParseDecimal(yearOrTime.substr(colon + 1))), 0);
            }
        }
        entry._filename = std::string(myutils::Trim(rest, " "));
    } else if (command == "NLST") {
        size_t slash = line.rfind('/');
        entry._filename =
            std::string(slash == std::string_view::npos ? line : line.substr(slash + 1));
    }
    return entry;
}

}  // namespace myftp
