// LIST answers follow no standard: each server writes the listing of its own system. Every
// line is read on its own, in the first format it fits, so one odd line (a header, a total,
// an error text) neither stops nor shifts the others.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "myftp/FTPFileEntry.h"

namespace myftp::detail {
namespace {

using Instant = std::chrono::system_clock::time_point;
using std::string_view;

constexpr string_view kBlanks = " \t";
constexpr size_t npos = string_view::npos;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(string_view a, string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    }
    return true;
}

bool EndsWithIgnoringCase(string_view text, string_view suffix) {
    return text.size() >= suffix.size() &&
           EqualsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

// A decimal number of digits only, or -1.
int64_t Number(string_view text) {
    if (text.empty() || text.size() > 18)
        return -1;
    int64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c))
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A size column of digits, of any length, that may group its thousands with "," (DOS
// listings); -1 when the text is not one. A size past 64 bits is no size a file can have
// (servers print -1 as an unsigned number), so it reads as unknown, 0: the column still
// counts as a size, so the date and the name after it stay where they are.
int64_t SizeNumber(string_view text, bool grouped = false) {
    if (text.empty() || !IsDigit(text.front()) || !IsDigit(text.back()))
        return -1;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t value = 0;
    bool tooLarge = false;
    for (char c : text) {
        if (c == ',' && grouped)
            continue;
        if (!IsDigit(c))
            return -1;
        const int digit = c - '0';
        if (tooLarge || value > (kMax - digit) / 10)
            tooLarge = true;
        else
            value = value * 10 + digit;
    }
    return tooLarge ? 0 : value;
}

std::optional<Instant> UtcInstant(int year, int month, int day, int hour, int minute, int second) {
    using namespace std::chrono;
    // The clock counts nanoseconds in 64 bits: about 1678 to 2261 is all it can hold.
    if (year < 1678 || year > 2261 || month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                        std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59)
        return std::nullopt;
    auto time = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
    return time_point_cast<Instant::duration>(time);
}

// A date shown without its year, as "ls" does for the last six months: the latest year that
// does not put it more than a day ahead of now (a day allows for servers in zones ahead of
// ours, which on 31 December may already show files of 1 January).
std::optional<Instant> RecentInstant(int month, int day, int hour, int minute, Instant now) {
    using namespace std::chrono;
    const year_month_day today(floor<days>(now));
    int year = static_cast<int>(today.year());
    if (month == 1 && today.month() == December)
        ++year;
    auto time = UtcInstant(year, month, day, hour, minute, 0);
    while ((!time || *time > now + hours(24)) && year > static_cast<int>(today.year()) - 1) {
        --year;
        time = UtcInstant(year, month, day, hour, minute, 0);
    }
    return time;
}

// Two-digit years as DOS and OS/400 show them.
int FullYear(int64_t year, size_t digits) {
    if (digits == 2)
        return static_cast<int>(year < 70 ? 2000 + year : 1900 + year);
    return static_cast<int>(year);
}

struct MonthName {
    string_view name;  // lower case (ASCII letters folded; others as written)
    int month;
};

// Abbreviations "ls" and servers show in English, German, French, Spanish, Italian, Dutch,
// Portuguese, Swedish, Polish and Russian; only spellings that differ from earlier ones
// are listed again.
constexpr MonthName kMonthNames[] = {
    {"jan", 1},  {"feb", 2},  {"mar", 3},  {"apr", 4},  {"may", 5},  {"jun", 6},  {"jul", 7},
    {"aug", 8},  {"sep", 9},  {"oct", 10}, {"nov", 11}, {"dec", 12}, {"sept", 9}, {"jän", 1},
    {"mär", 3},  {"mrz", 3},  {"mai", 5},  {"okt", 10}, {"dez", 12}, {"juni", 6}, {"juli", 7},
    {"janv", 1}, {"févr", 2}, {"fevr", 2}, {"fév", 2},  {"mars", 3}, {"avr", 4},  {"juin", 6},
    {"juil", 7}, {"août", 8}, {"aout", 8}, {"déc", 12}, {"ene", 1},  {"abr", 4},  {"ago", 8},
    {"dic", 12}, {"gen", 1},  {"mag", 5},  {"giu", 6},  {"lug", 7},  {"set", 9},  {"ott", 10},
    {"mrt", 3},  {"mei", 5},  {"fev", 2},  {"out", 10}, {"maj", 5},  {"sty", 1},  {"lut", 2},
    {"kwi", 4},  {"cze", 6},  {"lip", 7},  {"sie", 8},  {"wrz", 9},  {"paź", 10}, {"paz", 10},
    {"lis", 11}, {"gru", 12}, {"янв", 1},  {"фев", 2},  {"мар", 3},  {"апр", 4},  {"мая", 5},
    {"май", 5},  {"июн", 6},  {"июл", 7},  {"авг", 8},  {"сен", 9},  {"окт", 10}, {"ноя", 11},
    {"дек", 12}, {"Янв", 1},  {"Фев", 2},  {"Мар", 3},  {"Апр", 4},  {"Мая", 5},  {"Май", 5},
    {"Июн", 6},  {"Июл", 7},  {"Авг", 8},  {"Сен", 9},  {"Окт", 10}, {"Ноя", 11}, {"Дек", 12},
};

constexpr std::array<string_view, 12> kEnglishMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The month a name stands for (1-12), or 0. Chinese and Japanese "1月", Korean "1월".
int MonthFromName(string_view text) {
    if (text.size() == 3 && text[0] >= 'A' && text[0] <= 'Z') {
        for (size_t i = 0; i < kEnglishMonths.size(); ++i) {
            const string_view month = kEnglishMonths[i];
            if (month[0] == text[0] && month[1] == text[1] && month[2] == text[2])
                return static_cast<int>(i) + 1;
        }
    }
    if (!text.empty() && text.back() == '.')
        text.remove_suffix(1);
    if (text.size() < 3 || text.size() > 8)
        return 0;
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Names written in ASCII have at most four letters.
    if (ascii && text.size() > 4)
        return 0;
    if (!ascii) {
        for (string_view suffix : {string_view("月"), string_view("월")}) {
            if (text.size() > suffix.size() && text.ends_with(suffix)) {
                int64_t month = Number(text.substr(0, text.size() - suffix.size()));
                return month >= 1 && month <= 12 ? static_cast<int>(month) : 0;
            }
        }
    }
    std::array<char, 8> lower{};
    for (size_t i = 0; i < text.size(); ++i)
        lower[i] = AsciiLower(text[i]);
    string_view folded(lower.data(), text.size());
    for (const auto& name : kMonthNames) {
        if (name.name == folded)
            return name.month;
    }
    return 0;
}

// A day of the month, also as "5." (German) or "5日" / "5일"; 0 when not one.
int DayOfMonth(string_view text) {
    if (text.size() > 5)
        return 0;
    if (text.size() == 1 && IsDigit(text[0]))
        return text[0] == '0' ? 0 : text[0] - '0';
    if (text.size() == 2 && IsDigit(text[0]) && IsDigit(text[1])) {
        int day = (text[0] - '0') * 10 + (text[1] - '0');
        return day >= 1 && day <= 31 ? day : 0;
    }
    for (string_view suffix : {string_view("."), string_view("日"), string_view("일")}) {
        if (text.size() > suffix.size() && text.ends_with(suffix)) {
            text.remove_suffix(suffix.size());
            break;
        }
    }
    if (text.size() > 2)
        return 0;
    int64_t day = Number(text);
    return day >= 1 && day <= 31 ? static_cast<int>(day) : 0;
}

// "13:26" or "13:26:05". The seconds go to second when the caller keeps them ("ls" shows
// none in its month-day dates, VMS and OS/400 always do).
bool ReadClock(string_view text, int& hour, int& minute, int* second = nullptr) {
    size_t colon = text.find(':');
    if (colon == npos || colon == 0 || colon > 2)
        return false;
    string_view rest = text.substr(colon + 1);
    int64_t s = 0;
    if (rest.size() == 5 && rest[2] == ':') {
        s = Number(rest.substr(3));
        if (s < 0 || s > 59)
            return false;
        rest = rest.substr(0, 2);
    }
    if (rest.size() != 2)
        return false;
    int64_t h = Number(text.substr(0, colon));
    int64_t m = Number(rest);
    if (h < 0 || h > 23 || m < 0 || m > 59)
        return false;
    hour = static_cast<int>(h);
    minute = static_cast<int>(m);
    if (second)
        *second = static_cast<int>(s);
    return true;
}

// The blank-separated words of a line, read on demand and only as far as needed.
class Words {
  public:
    explicit Words(string_view line) : _line(line) {}

    // The i-th word, empty past the last one.
    string_view operator[](size_t i) {
        fill(i);
        return i < _count ? _line.substr(_starts[i], _ends[i] - _starts[i]) : string_view();
    }
    // Where the i-th word ends in the line.
    size_t End(size_t i) {
        fill(i);
        return i < _count ? _ends[i] : _line.size();
    }
    static constexpr size_t kMax = 16;

  private:
    void fill(size_t i) {
        const size_t size = _line.size();
        while (_count <= i && _count < kMax && _pos < size) {
            size_t start = _pos;
            while (start < size && IsBlank(_line[start]))
                ++start;
            if (start == size) {
                _pos = size;
                return;
            }
            size_t end = start + 1;
            while (end < size && !IsBlank(_line[end]))
                ++end;
            _starts[_count] = start;
            _ends[_count] = end;
            ++_count;
            _pos = end;
        }
    }

    string_view _line;
    size_t _pos = 0;
    size_t _count = 0;
    // Only the first _count are set: a line is read word by word, mostly a few words deep.
    size_t _starts[kMax];
    size_t _ends[kMax];
};

// The name that starts after position end: after exactly one blank where the server puts
// one blank before names (so names keep their own leading blanks), else after all of them.
std::string NameAfter(string_view line, size_t end, bool oneBlank) {
    string_view rest = line.substr(end);
    if (oneBlank) {
        if (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
            rest.remove_prefix(1);
    } else {
        size_t start = rest.find_first_not_of(kBlanks);
        rest = start == npos ? string_view() : rest.substr(start);
    }
    return std::string(rest);
}

bool IsUnixPermissions(string_view word) {
    if (word.size() < 10)
        return false;
    switch (word[0]) {
        case '-':
        case 'd':
        case 'l':
        case 'c':
        case 'b':
        case 'p':
        case 's':
        case 'D':
        case 'n':
            break;
        default:
            return false;
    }
    for (size_t i = 1; i < 10; ++i) {
        switch (word[i]) {
            case 'r':
            case 'w':
            case 'x':
            case 's':
            case 'S':
            case 't':
            case 'T':
            case 'l':
            case 'L':
            case '-':
                break;
            default:
                return false;
        }
    }
    return true;
}

int64_t UnixMode(string_view permissions) {
    int64_t mode = 0;
    for (size_t who = 0; who < 3; ++who) {
        string_view bits = permissions.substr(1 + who * 3, 3);
        int64_t shift = static_cast<int64_t>(2 - who) * 3;
        if (bits[0] == 'r')
            mode |= 4 << shift;
        if (bits[1] == 'w')
            mode |= 2 << shift;
        char x = bits[2];
        if (x == 'x' || x == 's' || x == 't')
            mode |= 1 << shift;
        if (x == 's' || x == 'S')
            mode |= who == 0 ? 04000 : who == 1 ? 02000 : 0;
        if (x == 't' || x == 'T')
            mode |= who == 2 ? 01000 : 0;
    }
    return mode;
}

// A size column: digits, or a device's "major,minor" written together.
bool IsSizeWord(string_view word) {
    if (SizeNumber(word) >= 0)
        return true;
    size_t comma = word.find(',');
    return comma != npos && Number(word.substr(0, comma)) >= 0 &&
           Number(word.substr(comma + 1)) >= 0;
}

struct FoundDate {
    size_t index = 0;  // the first word of the date; the size is the word before
    size_t last = 0;   // the last word of the date; the name follows
    std::optional<Instant> time;
};

// "ls --time-style=long-iso" and "full-iso": "2024-01-05 10:00", or with seconds, a
// fraction and the zone: "2024-01-05 10:00:00.123456789 +0100".
std::optional<FoundDate> IsoDate(Words& words, size_t i) {
    string_view date = words[i];
    if (date.size() != 10 || date[4] != '-' || date[7] != '-')
        return std::nullopt;
    int64_t year = Number(date.substr(0, 4));
    int64_t month = Number(date.substr(5, 2));
    int64_t day = Number(date.substr(8, 2));
    string_view clock = words[i + 1];
    clock = clock.substr(0, clock.find('.'));
    int hour = 0, minute = 0, second = 0;
    if (year < 0 || month < 0 || day < 0 || !ReadClock(clock, hour, minute, &second))
        return std::nullopt;
    auto time = UtcInstant(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day),
                           hour, minute, second);
    size_t last = i + 1;
    string_view zone = words[i + 2];
    if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
        int64_t hours = Number(zone.substr(1, 2));
        int64_t minutes = Number(zone.substr(3, 2));
        if (hours >= 0 && hours <= 14 && minutes >= 0 && minutes < 60) {
            last = i + 2;
            auto offset = std::chrono::minutes(hours * 60 + minutes);
            if (time)
                *time += zone[0] == '+' ? -offset : offset;
        }
    }
    return FoundDate{i, last, time};
}

// Finds "month day time-or-year" (or "day month time-or-year", as German "5. Jan") right
// after a size, from word first on. Owners, groups and link counts vary in number (no
// group, a group with a blank, a link count run into the permissions), so the date, not a
// column number, is the anchor.
std::optional<FoundDate> FindDate(Words& words, size_t first, Instant now) {
    for (size_t i = first; i + 2 < Words::kMax; ++i) {
        string_view word = words[i];
        if (word.empty())
            break;
        if (!IsSizeWord(words[i - 1]))
            continue;
        if (word.size() == 10 && word[4] == '-') {
            if (auto iso = IsoDate(words, i))
                return iso;
            continue;
        }
        int month = MonthFromName(word);
        int day = 0;
        if (month != 0) {
            day = DayOfMonth(words[i + 1]);
        } else if ((day = DayOfMonth(word)) != 0) {
            month = MonthFromName(words[i + 1]);
        }
        if (month == 0 || day == 0)
            continue;
        string_view when = words[i + 2];
        if (when.ends_with("年"))
            when.remove_suffix(string_view("年").size());
        int hour = 0, minute = 0;
        if (ReadClock(when, hour, minute))
            return FoundDate{i, i + 2, RecentInstant(month, day, hour, minute, now)};
        int64_t year = when.size() == 4 ? Number(when) : -1;
        if (year >= 1900 && year <= 2200)
            return FoundDate{i, i + 2, UtcInstant(static_cast<int>(year), month, day, 0, 0, 0)};
    }
    return std::nullopt;
}

// Whether the words where a date belongs (right after the size, in the columns the
// variants put it in) start like one, a month name or an ISO date, that FindDate could not
// read: "Jan 99 25:61 x", "Jan 5 99999 x", a line cut off after "Jan 5". Such a line is
// damaged; reading it by columns would make the unread words a name. A word that is no date
// at all ("Foo 31 2021 a.txt") leaves the classic reading.
bool HasUnreadableDate(Words& words) {
    for (size_t i = 4; i <= 6; ++i) {
        string_view word = words[i];
        if (word.empty())
            break;
        if (!IsSizeWord(words[i - 1]))
            continue;
        const bool isoShape = word.size() == 10 && word[4] == '-' && word[7] == '-';
        // The month may come second, as in German "5. Jan".
        if (isoShape || MonthFromName(word) != 0 || MonthFromName(words[i + 1]) != 0)
            return true;
    }
    return false;
}

// "name -> target": the entry is the link itself, named by its own name.
void SplitLink(std::string& name, bool& isLink, std::string& target) {
    isLink = true;
    if (size_t arrow = name.find(" -> "); arrow != std::string::npos) {
        target = name.substr(arrow + 4);
        name.resize(arrow);
    }
}

// The fields of the entry being filled, and one reader per format. Each returns false,
// before setting anything that could mislead, when the line is not of its format.
struct ListLineReader {
    string_view line;
    Instant now;
    std::string name = {};
    std::string type = {};
    int64_t size = 0;
    std::optional<Instant> time = {};
    int64_t permission = 0;
    bool isLink = false;
    std::string target = {};

    // "drwxr-xr-x 2 owner group 4096 Jan 12 13:26 name" and its many variants.
    bool Unix(Words& words) {
        string_view permissions = words[0];
        if (!IsUnixPermissions(permissions))
            return false;
        auto date = FindDate(words, 2, now);
        if (!date && HasUnreadableDate(words))
            return true;  // the line is this format's, and names no entry
        char kind = permissions[0];
        type = kind == '-' ? "file" : kind == 'd' ? "dir" : std::string(1, kind);
        permission = UnixMode(permissions);
        if (date) {
            const size_t i = date->index;
            // A device shows "major, minor" (or "major,minor", which is no number) where a
            // file shows its size; a block device with a plain number there has that size.
            const bool device = words[i - 2].ends_with(',');
            size = device ? 0 : std::max<int64_t>(SizeNumber(words[i - 1]), 0);
            time = date->time;
            name = NameAfter(line, words.End(date->last), true);
        } else {
            // No date found: read the classic columns so the name is at least the tail.
            size = std::max<int64_t>(Number(words[4]), 0);
            name = std::string(words[5].empty() ? string_view() : Trim(line.substr(words.End(5))));
        }
        if (kind == 'l')
            SplitLink(name, isLink, target);
        return true;
    }

    static string_view Trim(string_view text) {
        size_t start = text.find_first_not_of(' ');
        if (start == npos)
            return {};
        size_t end = text.find_last_not_of(' ');
        return text.substr(start, end - start + 1);
    }

    // "+i8388621.48594,m825718503,r,s280,\tdjb.html" (EPLF).
    bool Eplf() {
        size_t tab = line.find('\t');
        if (line.empty() || line[0] != '+' || tab == npos)
            return false;
        string_view facts = line.substr(1, tab - 1);
        type = "file";
        while (!facts.empty()) {
            size_t comma = facts.find(',');
            string_view fact = facts.substr(0, comma);
            facts = comma == npos ? string_view() : facts.substr(comma + 1);
            if (fact == "/") {
                type = "dir";
            } else if (fact.size() > 1 && fact[0] == 's') {
                size = std::max<int64_t>(Number(fact.substr(1)), 0);
            } else if (fact.size() > 1 && fact[0] == 'm') {
                if (int64_t seconds = Number(fact.substr(1)); seconds >= 0 && seconds < (1LL << 33))
                    time = Instant(std::chrono::seconds(seconds));
            }
        }
        name = std::string(line.substr(tab + 1));
        return true;
    }

    // "01-16-02  11:14AM       <DIR>          Old Stuff" (IIS) and
    // "2024-03-05  17:02            4096 report 2024.pdf"; 12- or 24-hour, 2- or 4-digit years.
    bool Dos(Words& words) {
        string_view date = words[0];
        if (date.size() < 8 || date.size() > 10 || !IsDigit(date[0]))
            return false;
        char separator = date[2] == '-' || date[2] == '/' ? date[2] : date[4];
        if (separator != '-' && separator != '/')
            return false;
        size_t first = date.find(separator);
        size_t second = date.find(separator, first + 1);
        if (second == npos)
            return false;
        int64_t a = Number(date.substr(0, first));
        int64_t b = Number(date.substr(first + 1, second - first - 1));
        string_view last = date.substr(second + 1);
        int64_t c = Number(last);
        if (a < 0 || b < 0 || c < 0)
            return false;
        int year = 0, month = 0, day = 0;
        if (first == 4) {
            year = static_cast<int>(a), month = static_cast<int>(b), day = static_cast<int>(c);
        } else if (last.size() == 2 || last.size() == 4) {
            year = FullYear(c, last.size());
            // US order unless the first number cannot be a month.
            month = static_cast<int>(a > 12 ? b : a);
            day = static_cast<int>(a > 12 ? a : b);
        } else {
            return false;
        }
        size_t next = 1;
        string_view clock = words[next++];
        string_view half;
        if (clock.size() > 2 &&
            (EndsWithIgnoringCase(clock, "AM") || EndsWithIgnoringCase(clock, "PM"))) {
            half = clock.substr(clock.size() - 2);
            clock.remove_suffix(2);
        } else if (EqualsIgnoringCase(words[next], "AM") || EqualsIgnoringCase(words[next], "PM")) {
            half = words[next++];
        }
        int hour = 0, minute = 0;
        if (!ReadClock(clock, hour, minute))
            return false;
        if (!half.empty()) {
            if (hour < 1 || hour > 12)
                return false;
            hour = hour % 12 + (EqualsIgnoringCase(half, "PM") ? 12 : 0);
        }
        string_view what = words[next];
        if (EqualsIgnoringCase(what, "<DIR>")) {
            type = "dir";
            // The folder column is padded, so a folder name's own leading blanks are lost.
            name = NameAfter(line, words.End(next), false);
        } else if (int64_t bytes = SizeNumber(what, true); bytes >= 0) {
            type = "file";
            size = bytes;
            name = NameAfter(line, words.End(next), true);
        } else {
            return false;
        }
        time = UtcInstant(year, month, day, hour, minute, 0);
        return true;
    }

    // "d [R----F--] supervisor            512       Jan 16 18:53    login" (NetWare).
    bool NetWare(Words& words) {
        string_view kind = words[0];
        string_view rights = words[1];
        if ((kind != "d" && kind != "-") || rights.size() < 2 || rights.front() != '[' ||
            rights.back() != ']')
            return false;
        auto date = FindDate(words, 4, now);
        if (!date)
            return false;
        type = kind == "d" ? "dir" : "file";
        size = std::max<int64_t>(SizeNumber(words[date->index - 1]), 0);
        time = date->time;
        name = NameAfter(line, words.End(date->last), false);
        return true;
    }

    // "CII-MANUAL.TEX;1  213/216  29-JAN-1996 03:33:12  [ANONYMOU,ANONYMOUS]  (RWED,RWED,,)"
    // (VMS). Sizes are in 512-byte blocks; ".DIR" files are folders; the ";version" goes.
    bool Vms(Words& words) {
        string_view file = words[0];
        size_t semicolon = file.rfind(';');
        if (semicolon == npos || semicolon == 0 || Number(file.substr(semicolon + 1)) < 0)
            return false;
        string_view base = file.substr(0, semicolon);
        if (EndsWithIgnoringCase(base, ".DIR")) {
            type = "dir";
            base.remove_suffix(4);
        } else {
            type = "file";
        }
        name = std::string(base);
        string_view blocks = words[1];
        int64_t used = Number(blocks.substr(0, blocks.find('/')));
        if (used >= 0 && used <= std::numeric_limits<int64_t>::max() / 512)
            size = used * 512;
        // "29-JAN-1996"
        string_view date = words[2];
        size_t dash1 = date.find('-');
        size_t dash2 = dash1 == npos ? npos : date.find('-', dash1 + 1);
        if (dash2 != npos) {
            int64_t day = Number(date.substr(0, dash1));
            int month = MonthFromName(date.substr(dash1 + 1, dash2 - dash1 - 1));
            int64_t year = Number(date.substr(dash2 + 1));
            int hour = 0, minute = 0, second = 0;
            if (day > 0 && month > 0 && year >= 0 && ReadClock(words[3], hour, minute, &second))
                time = UtcInstant(static_cast<int>(year), month, static_cast<int>(day), hour,
                                  minute, second);
        }
        return true;
    }

    // "QSYS            77824 02/23/00 15:09:00 *DIR       QOpenSys/" (OS/400), and members
    // without owner, size or date: "                    *MEM       QGPL/QCLSRC.FILE/UNIT.MBR".
    bool Os400(Words& words) {
        if (words[0] == "*MEM") {
            // Members are shown with their file's path; the member is the last part.
            std::string member = NameAfter(line, words.End(0), false);
            if (size_t slash = member.rfind('/'); slash != std::string::npos)
                member.erase(0, slash + 1);
            if (member.empty())
                return false;
            type = "file";
            name = std::move(member);
            return true;
        }
        int64_t bytes = SizeNumber(words[1]);
        string_view date = words[2];
        string_view kind = words[4];
        int hour = 0, minute = 0, second = 0;
        if (bytes < 0 || date.size() != 8 || (date[2] != '/' && date[2] != '.') ||
            date[5] != date[2] || kind.size() < 2 || kind[0] != '*' ||
            !ReadClock(words[3], hour, minute, &second))
            return false;
        int64_t a = Number(date.substr(0, 2));
        int64_t b = Number(date.substr(3, 2));
        int64_t c = Number(date.substr(6, 2));
        if (a < 0 || b < 0 || c < 0)
            return false;
        const bool folder = kind == "*DIR" || kind == "*LIB" || kind == "*FLR" || kind == "*FILE";
        std::string found = NameAfter(line, words.End(4), false);
        if (folder && found.size() > 1 && found.back() == '/')
            found.pop_back();
        if (found.empty())
            return false;
        // "/" dates are month/day/year, "." dates day.month.year.
        const bool dotted = date[2] == '.';
        time = UtcInstant(FullYear(c, 2), static_cast<int>(dotted ? b : a),
                          static_cast<int>(dotted ? a : b), hour, minute, second);
        type = folder ? "dir" : "file";
        size = bytes;
        name = std::move(found);
        return true;
    }

    static bool IsMvsDate(string_view text) {
        return text.size() == 10 && text[4] == '/' && text[7] == '/' &&
               Number(text.substr(0, 4)) >= 0 && Number(text.substr(5, 2)) >= 0 &&
               Number(text.substr(8, 2)) >= 0;
    }

    static std::optional<Instant> MvsInstant(string_view date, int hour, int minute) {
        return UtcInstant(static_cast<int>(Number(date.substr(0, 4))),
                          static_cast<int>(Number(date.substr(5, 2))),
                          static_cast<int>(Number(date.substr(8, 2))), hour, minute, 0);
    }

    // MVS data sets, "WYOSPT 3420   2003/03/18  1   15  FB      80  3120  PO  ROUTINES"
    // (partitioned "PO" sets hold members, like folders), and PDS members,
    // "TESTMEM   01.03 2002/09/12 2002/09/12 11:49    17    17     0 KIMG". Sizes are
    // counted in tracks or records there, not bytes, so none is given.
    bool Mvs(Words& words) {
        if (words[0] == "Migrated" && !words[1].empty() && words[2].empty()) {
            type = "file";
            name = std::string(words[1]);
            return true;
        }
        string_view version = words[1];
        int hour = 0, minute = 0;
        if (version.size() == 5 && version[2] == '.' && Number(version.substr(0, 2)) >= 0 &&
            Number(version.substr(3)) >= 0 && IsMvsDate(words[2]) && IsMvsDate(words[3]) &&
            ReadClock(words[4], hour, minute)) {
            type = "file";
            name = std::string(words[0]);
            time = MvsInstant(words[3], hour, minute);
            return true;
        }
        if (!IsMvsDate(words[2]))
            return false;
        size_t last = 3;
        while (last + 1 < Words::kMax && !words[last + 1].empty())
            ++last;
        if (last < 5)
            return false;
        string_view organisation = words[last - 1];
        type = organisation == "PO" || organisation == "PO-E" ? "dir" : "file";
        name = std::string(words[last]);
        time = MvsInstant(words[2], 0, 0);
        return true;
    }
};

}  // namespace

void ParseListLine(string_view line, Instant now, FTPFileEntry& entry) {
    ListLineReader reader{.line = line, .now = now};
    Words words(line);
    if (words[0].empty())
        return;
    // No known format ("total 24", a header, an error text) gives no entry: what a format
    // that gave up half-way may have read stays in the reader.
    if (!reader.Unix(words) && !reader.Eplf() && !reader.Dos(words) && !reader.NetWare(words) &&
        !reader.Vms(words) && !reader.Os400(words) && !reader.Mvs(words))
        return;
    entry._filename = std::move(reader.name);
    entry.setType(reader.type);
    entry._size = reader.size;
    entry.setModified(reader.time);
    entry._permission = static_cast<uint16_t>(reader.permission);
    entry._isLink = reader.isLink;
    entry.setLinkTarget(std::move(reader.target));
}

}  // namespace myftp::detail
