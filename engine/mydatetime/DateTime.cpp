/*
 * Converts between millisecond instants that carry a UTC offset and calendar fields, and formats
 * or parses text laid out by a pattern. A Pattern cuts its text into tokens once, matching the
 * longest token at each position, and keeps each part as an offset and length into its own copy of
 * the text. Formatting turns the instant into a CivilTime once, then appends each part's field in
 * order. Parsing walks the same parts, with each reader consuming the front of the text and
 * storing into a ParseState. The 12-hour clock and the day-of-month limit are settled only after
 * every part has matched, and the result is built at offset 0.
 */
#include "mydatetime/DateTime.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <optional>
#include <span>
#include <string>

namespace mydatetime {

// Literal stands for one character that begins no token; each other value is produced by exactly
// one entry of kTokens.
enum class PatternToken : uint8_t {
    Literal,
    Year4,
    MonthName,
    Month2,
    Month,
    WeekdayName,
    WeekdayShort,
    Day2,
    Day,
    Hour24,
    Hour12Two,
    Hour12,
    Minute2,
    Minute,
    Second2,
    Second,
    AmPm,
    Millis3,
};

namespace {

constexpr int64_t kMsPerDay = 86400000;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

using Tok = PatternToken;

struct TokenDef {
    std::string_view text;
    Tok tok;
};

// Longest first, so the first hit at a position is the longest token starting there.
constexpr TokenDef kTokens[] = {
    {"yyyy", Tok::Year4},    {"dddd", Tok::WeekdayName},
    {"MMM", Tok::MonthName}, {"ddd", Tok::WeekdayShort},
    {"fff", Tok::Millis3},   {"MM", Tok::Month2},
    {"dd", Tok::Day2},       {"HH", Tok::Hour24},
    {"hh", Tok::Hour12Two},  {"mm", Tok::Minute2},
    {"ss", Tok::Second2},    {"tt", Tok::AmPm},
    {"M", Tok::Month},       {"d", Tok::Day},
    {"h", Tok::Hour12},      {"m", Tok::Minute},
    {"s", Tok::Second},
};

// For a Literal the text is the single character at that position.
struct Token {
    Tok tok;
    std::string_view text;  // the pattern characters it came from
};

// Entries are tried in table order, so "MMMM" yields MMM and then M. A position that starts no
// token becomes a one-character Literal, so the caller must pass a non-empty view for the
// constructor's loop to advance.
Token nextToken(std::string_view pattern) {
    for (const TokenDef& def : kTokens) {
        if (pattern.starts_with(def.text))
            return {def.tok, def.text};
    }
    return {Tok::Literal, pattern.substr(0, 1)};
}

// Rounds toward negative infinity, unlike plain division: floorDiv(-1, 86400000) is 0 - 1 = -1, so
// the millisecond before the epoch falls on day -1.
int64_t floorDiv(int64_t a, int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
    // January and February count as months 10 and 11 of the previous year, which puts any leap day
    // last in its shifted year.
    y -= m <= 2;
    const int64_t era = floorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t mp = (m + 9) % 12;
    // Day of the shifted year, where (153 * mp + 2) / 5 sums the month lengths before mp; for
    // April (mp 1) that is 155 / 5 = 31.
    const int64_t doy = (153 * mp + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 Gregorian years. For 1970-01-01: y 1969, era 4, yoe 369,
    // doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil: it moves the day count onto the same March-based eras, takes the
// year within the era, then the month and day within that year.
void civilFromDays(int64_t z, CivilTime& c) {
    z += 719468;
    const int64_t era = floorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // Maps the March-based month back to 1-12, and a January or February result then belongs to
    // the following civil year.
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    c.Year = static_cast<int>(yoe + era * 400 + (m <= 2));
    c.Month = static_cast<int>(m);
    c.Day = static_cast<int>(d);
}

bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1-12. Parsed months are range-checked before this runs, and the month defaults to
// January.
int daysInMonth(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Zero-padded to width, a minus sign first; listings format thousands of these.
void appendNumber(std::string& out, int value, int width) {
    // value 7 at width 2 fills four with "0007", count is 1, shown is 2, and "07" is appended. A
    // value above the width's digits prints in full, so 12345 takes the general path.
    if (value >= 0 && value < 10000 && width <= 4) {
        // Every field of a date but a far year: the digits written straight, no conversion.
        char four[4] = {
            static_cast<char>('0' + value / 1000), static_cast<char>('0' + value / 100 % 10),
            static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
        const int count = value >= 1000 ? 4 : value >= 100 ? 3 : value >= 10 ? 2 : 1;
        const int shown = std::max(count, width);
        out.append(four + 4 - shown, static_cast<size_t>(shown));
        return;
    }
    char digits[16];
    const bool negative = value < 0;
    // Negation happens after widening to 64 bits, so the lowest int does not overflow.
    const auto magnitude = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, magnitude);
    const auto count = static_cast<int>(end - digits);
    if (negative)
        out += '-';
    // The width includes the sign: -5 at width 4 appends "-", "00" and "5", giving "-005".
    out.append(static_cast<size_t>(std::max(0, width - count - (negative ? 1 : 0))), '0');
    out.append(digits, end);
}

// Both 0 and 12 show as 12, and 13 shows as 1.
int hour12(int hour) {
    return hour % 12 == 0 ? 12 : hour % 12;
}

}  // namespace

DateTime Utc(int64_t unixMillis) {
    return DateTime{unixMillis, 0};
}

DateTime Utc(std::chrono::system_clock::time_point t) {
    // floor rounds down rather than toward zero, so a time point a fraction before the epoch maps
    // to -1 and not 0.
    return Utc(std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

DateTime Local(int64_t unixMillis, const myutils::Clock& clock) {
    const std::chrono::system_clock::time_point t{std::chrono::milliseconds(unixMillis)};
    return DateTime{unixMillis, static_cast<int32_t>(clock.localOffset(t).count())};
}

DateTime Now(const myutils::Clock& clock) {
    return Local(myutils::UnixMillis(clock), clock);
}

CivilTime ToCivil(const DateTime& t) {
    // Adding the offset gives the wall-clock milliseconds in the instant's zone. 13:26 UTC with an
    // offset of 11 hours lands on 00:26 of the next day.
    const int64_t local = t.UnixMillis + int64_t{t.OffsetSeconds} * 1000;
    // Floor division keeps msOfDay in [0, kMsPerDay) for instants before 1970.
    const int64_t days = floorDiv(local, kMsPerDay);
    const int64_t msOfDay = local - days * kMsPerDay;
    CivilTime c;
    civilFromDays(days, c);
    c.Hour = static_cast<int>(msOfDay / 3600000);
    c.Minute = static_cast<int>(msOfDay / 60000 % 60);
    c.Second = static_cast<int>(msOfDay / 1000 % 60);
    c.Millisecond = static_cast<int>(msOfDay % 1000);
    // The second modulo undoes a negative remainder: day -5 gives -1 % 7 = -1, and (-1 + 7) % 7 =
    // 6, a Saturday.
    c.Weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
    return c;
}

DateTime FromCivil(const CivilTime& c, int32_t offsetSeconds) {
    const int64_t days = daysFromCivil(c.Year, c.Month, c.Day);
    // Fields are not checked here, so an hour of 24 simply carries into the next day; the parser
    // range-checks before calling.
    const int64_t local = days * kMsPerDay + int64_t{c.Hour} * 3600000 + int64_t{c.Minute} * 60000 +
                          int64_t{c.Second} * 1000 + c.Millisecond;
    // Subtracting the offset turns wall-clock time in that zone back into the UTC instant.
    return DateTime{local - int64_t{offsetSeconds} * 1000, offsetSeconds};
}

namespace {

// Appends what one token of a pattern stands for (text: the token's own characters).
void appendField(std::string& out, Tok tok, std::string_view text, const CivilTime& c) {
    switch (tok) {
        case Tok::Literal:
            out += text;
            break;
        case Tok::Year4:
            appendNumber(out, c.Year, 4);
            break;
        case Tok::MonthName:
            // Month must be 1-12, which ToCivil always yields.
            out += kMonths[static_cast<size_t>(c.Month - 1)];
            break;
        case Tok::Month2:
            appendNumber(out, c.Month, 2);
            break;
        case Tok::Month:
            appendNumber(out, c.Month, 1);
            break;
        case Tok::WeekdayName:
            out += kWeekdays[static_cast<size_t>(c.Weekday)];
            break;
        case Tok::WeekdayShort:
            out += kWeekdays[static_cast<size_t>(c.Weekday)].substr(0, 3);
            break;
        case Tok::Day2:
            appendNumber(out, c.Day, 2);
            break;
        case Tok::Day:
            appendNumber(out, c.Day, 1);
            break;
        case Tok::Hour24:
            appendNumber(out, c.Hour, 2);
            break;
        case Tok::Hour12Two:
            appendNumber(out, hour12(c.Hour), 2);
            break;
        case Tok::Hour12:
            appendNumber(out, hour12(c.Hour), 1);
            break;
        case Tok::Minute2:
            appendNumber(out, c.Minute, 2);
            break;
        case Tok::Minute:
            appendNumber(out, c.Minute, 1);
            break;
        case Tok::Second2:
            appendNumber(out, c.Second, 2);
            break;
        case Tok::Second:
            appendNumber(out, c.Second, 1);
            break;
        case Tok::AmPm:
            // Hours 0-11 are AM, so noon shows as 12 PM and midnight as 12 AM.
            out += c.Hour < 12 ? "AM" : "PM";
            break;
        case Tok::Millis3:
            appendNumber(out, c.Millisecond, 3);
            break;
    }
}

}  // namespace

// Parts store offsets rather than views, so a copied or moved Pattern still indexes its own _text.
// "yyyy/MM" gives (Year4, 0, 4), (Literal, 4, 1) and (Month2, 5, 2).
Pattern::Pattern(std::string_view pattern) : _text(pattern) {
    std::string_view rest = _text;
    while (!rest.empty()) {
        const Token token = nextToken(rest);
        _parts.push_back(Part{token.tok, static_cast<uint32_t>(_text.size() - rest.size()),
                              static_cast<uint32_t>(token.text.size())});
        rest.remove_prefix(token.text.size());
    }
}

void Pattern::AppendTo(std::string& out, const DateTime& t) const {
    // The civil fields are computed once per call and shared by every part.
    const CivilTime c = ToCivil(t);
    for (const Part& part : _parts)
        appendField(out, part.token, textOf(part), c);
}

std::string Pattern::Format(const DateTime& t) const {
    std::string out;
    out.reserve(_text.size() + 16);
    AppendTo(out, t);
    return out;
}

std::string Format(const DateTime& t, std::string_view pattern) {
    // Reads the pattern anew on every call; a caller formatting many times can keep one Pattern
    // instead.
    return Pattern(pattern).Format(t);
}

std::string Time2String(const DateTime& t, std::string_view pattern) {
    return Format(t, pattern);
}

namespace {

bool isDigit(char ch) {
    return ch >= '0' && ch <= '9';
}

// Reads between minDigits and maxDigits decimal digits from the front of text.
std::optional<int> takeNumber(std::string_view& text, size_t minDigits, size_t maxDigits) {
    size_t n = 0;
    int value = 0;
    // Reads greedily up to maxDigits, so with M the text "1/12" yields 1 and stops at '/'. At most
    // four digits are ever read, so value cannot overflow. On failure text is left as it was.
    while (n < maxDigits && n < text.size() && isDigit(text[n])) {
        value = value * 10 + (text[n] - '0');
        ++n;
    }
    if (n < minDigits)
        return std::nullopt;
    text.remove_prefix(n);
    return value;
}

// Index of the name text starts with (each name cut to length when length is not 0),
// removing it from text.
std::optional<int> takeName(std::string_view& text, std::span<const std::string_view> names,
                            size_t length) {
    for (size_t i = 0; i < names.size(); ++i) {
        // substr leaves a name whole when length exceeds it. The first listed name that prefixes
        // the text wins, and the comparison is case-sensitive.
        const std::string_view name = length ? names[i].substr(0, length) : names[i];
        if (text.starts_with(name)) {
            text.remove_prefix(name.size());
            return static_cast<int>(i);
        }
    }
    return std::nullopt;
}

// What the fields read so far say; hh/h and tt are resolved at the end.
struct ParseState {
    CivilTime civil;
    // The 12-hour value and AM/PM are kept apart because tt may come before or after the hour in
    // the pattern.
    std::optional<int> hour12;
    std::optional<bool> pm;
};

// A numeric token: how many digits it takes, its range and where the value goes.
struct NumberField {
    Tok tok;
    size_t minDigits;
    size_t maxDigits;
    int min;
    int max;
    const char* name;  // in "<name> out of range"
    void (*store)(ParseState&, int);
    bool mayHaveFraction;  // a seconds field: a fraction may follow
};

// Day allows up to 31 here; the limit for the actual month is checked in resolveFields, since the
// month may be read after the day. The 12-hour tokens accept 0-12, and yyyy cannot read a year
// above 9999.
constexpr NumberField kNumberFields[] = {
    {Tok::Year4, 4, 4, 0, 9999, "year", [](ParseState& s, int v) { s.civil.Year = v; }, false},
    {Tok::Month2, 2, 2, 1, 12, "month", [](ParseState& s, int v) { s.civil.Month = v; }, false},
    {Tok::Month, 1, 2, 1, 12, "month", [](ParseState& s, int v) { s.civil.Month = v; }, false},
    {Tok::Day2, 2, 2, 1, 31, "day", [](ParseState& s, int v) { s.civil.Day = v; }, false},
    {Tok::Day, 1, 2, 1, 31, "day", [](ParseState& s, int v) { s.civil.Day = v; }, false},
    {Tok::Hour24, 2, 2, 0, 23, "hour", [](ParseState& s, int v) { s.civil.Hour = v; }, false},
    {Tok::Hour12Two, 2, 2, 0, 12, "hour", [](ParseState& s, int v) { s.hour12 = v; }, false},
    {Tok::Hour12, 1, 2, 0, 12, "hour", [](ParseState& s, int v) { s.hour12 = v; }, false},
    {Tok::Minute2, 2, 2, 0, 59, "minute", [](ParseState& s, int v) { s.civil.Minute = v; }, false},
    {Tok::Minute, 1, 2, 0, 59, "minute", [](ParseState& s, int v) { s.civil.Minute = v; }, false},
    {Tok::Second2, 2, 2, 0, 59, "second", [](ParseState& s, int v) { s.civil.Second = v; }, true},
    {Tok::Second, 1, 2, 0, 59, "second", [](ParseState& s, int v) { s.civil.Second = v; }, true},
    {Tok::Millis3, 3, 3, 0, 999, "millisecond",
     [](ParseState& s, int v) { s.civil.Millisecond = v; }, false},
};

// A token read as one of a list of English names.
struct NameField {
    Tok tok;
    std::span<const std::string_view> names;
    size_t length;                    // letters compared; 0 for whole names
    void (*store)(ParseState&, int);  // null: read but not kept
};

const NameField kNameFields[] = {
    {Tok::MonthName, kMonths, 0, [](ParseState& s, int i) { s.civil.Month = i + 1; }},
    {Tok::WeekdayName, kWeekdays, 0, nullptr},
    {Tok::WeekdayShort, kWeekdays, 3, nullptr},
};

// How one token of the pattern met the text.
struct FieldFit {
    // matched false means the text did not fit the token. matched true with outOfRange set means
    // digits were read but lay outside the field's range. The default value means success.
    bool matched = true;
    const char* outOfRange = nullptr;  // the field whose value is out of range
};

// FTP servers may add a fraction to "modify" facts the pattern does not show: "." and digits
// right after the seconds become milliseconds (tenths, hundredths, thousandths; finer is cut
// off).
void takeFraction(std::string_view& text, CivilTime& civil) {
    // A digit must follow the '.', so a bare trailing "." stays in the text and is later reported
    // as extra text.
    if (text.size() < 2 || text[0] != '.' || !isDigit(text[1]))
        return;
    text.remove_prefix(1);
    std::string digits;
    while (!text.empty() && isDigit(text.front())) {
        digits += text.front();
        text.remove_prefix(1);
    }
    // Pads or cuts to three digits: ".5" becomes "500", giving 500 ms, and ".123456789" becomes
    // "123".
    digits.resize(3, '0');
    civil.Millisecond = std::stoi(digits);
}

FieldFit readNumber(const NumberField& field, std::string_view restOfPattern,
                    std::string_view& text, ParseState& state) {
    const std::optional<int> v = takeNumber(text, field.minDigits, field.maxDigits);
    if (!v)
        return {false};
    if (*v < field.min || *v > field.max)
        return {true, field.name};
    // The value is stored before any fraction is read, so the fraction's milliseconds are the ones
    // that remain.
    field.store(state, *v);
    // When the pattern itself goes on with ".", as in "ss.fff", the dot and digits are left for
    // that literal and fff.
    if (field.mayHaveFraction && !restOfPattern.starts_with('.'))
        takeFraction(text, state.civil);
    return {};
}

FieldFit readName(const NameField& field, std::string_view& text, ParseState& state) {
    const std::optional<int> i = takeName(text, field.names, field.length);
    if (!i)
        return {false};
    if (field.store != nullptr)
        field.store(state, *i);
    return {};
}

FieldFit readAmPm(std::string_view& text, ParseState& state) {
    if (!text.starts_with("AM") && !text.starts_with("PM"))
        return {false};
    // Only upper-case "AM" and "PM" are accepted, so "pm" does not match.
    state.pm = text[0] == 'P';
    text.remove_prefix(2);
    return {};
}

// Reads the part of text that token stands for; restOfPattern is what follows the token.
FieldFit readToken(const Token& token, std::string_view restOfPattern, std::string_view& text,
                   ParseState& state) {
    if (token.tok == Tok::Literal) {
        if (!text.starts_with(token.text))
            return {false};
        text.remove_prefix(token.text.size());
        return {};
    }
    if (token.tok == Tok::AmPm)
        return readAmPm(text, state);
    for (const NumberField& field : kNumberFields) {
        if (field.tok == token.tok)
            return readNumber(field, restOfPattern, text, state);
    }
    for (const NameField& field : kNameFields) {
        if (field.tok == token.tok)
            return readName(field, text, state);
    }
    return {false};
}

// The civil time the fields make: the 12-hour clock resolved, the day checked against its
// month. Returns the name of a field out of range, or null.
const char* resolveFields(ParseState& state) {
    CivilTime& c = state.civil;
    // A 12-hour value replaces any hour already read.
    if (state.hour12)
        c.Hour = *state.hour12;
    // PM adds 12 except at 12, so "12:05 PM" stays 12. AM turns 12 into 0. Without tt, an hh value
    // is kept as read.
    if (state.pm && *state.pm && c.Hour < 12)
        c.Hour += 12;
    if (state.pm && !*state.pm && c.Hour == 12)
        c.Hour = 0;
    // Checked only now, because year and month may be read after the day. February 29 of the
    // default year 0 passes, since isLeap(0) is true.
    if (c.Day > daysInMonth(c.Year, c.Month))
        return "day";
    return nullptr;
}

myutils::Error outOfRange(std::string_view text, const char* field) {
    // The message quotes the whole input, not the part still unread.
    return myutils::Error("parsing time \"" + std::string(text) + "\": " + field + " out of range");
}

}  // namespace

myutils::Result<DateTime> Pattern::Parse(std::string_view text) const {
    const std::string_view original = text;
    ParseState state;
    for (const Part& part : _parts) {
        const Token token{part.token, textOf(part)};
        const std::string_view restOfPattern =
            std::string_view(_text).substr(part.offset + part.length);
        // Saved before the reader consumes anything, so a mismatch message shows the text from
        // where this token began.
        const std::string_view rest = text;
        const FieldFit fit = readToken(token, restOfPattern, text, state);
        if (!fit.matched) {
            return myutils::Error("parsing time \"" + std::string(original) + "\" as \"" + _text +
                                  "\": cannot parse \"" + std::string(rest) + "\" as \"" +
                                  std::string(token.text) + "\"");
        }
        // The first field out of range ends the parse, before later tokens are tried.
        if (fit.outOfRange != nullptr)
            return outOfRange(original, fit.outOfRange);
    }
    if (!text.empty()) {
        return myutils::Error("parsing time \"" + std::string(original) + "\": extra text: \"" +
                              std::string(text) + "\"");
    }
    if (const char* field = resolveFields(state))
        return outOfRange(original, field);
    // Parsed text carries no zone, so the fields are read as UTC.
    return FromCivil(state.civil, 0);
}

myutils::Result<DateTime> Parse(std::string_view text, std::string_view pattern) {
    return Pattern(pattern).Parse(text);
}

}  // namespace mydatetime
