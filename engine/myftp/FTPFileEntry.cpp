#include "myftp/FTPFileEntry.h"

#include <array>
#include <charconv>
#include <iterator>

#include "mydatetime/DateTime.h"

namespace myftp {
namespace {

using Instant = FTPFileEntry::Instant;

// A decimal number, or 0 when the text is not one.
// A size or count: a negative number (a hostile or broken server) reads as 0, like text.
int64_t ParseDecimal(std::string_view text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        return 0;
    return value;
}

char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Fact names and values are ASCII; the C library's tolower would follow the process's
// locale (a Turkish one lowers "I" to a letter that is no "i").
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    }
    return true;
}

std::string_view TrimSpaces(std::string_view text) {
    while (!text.empty() && text.front() == ' ')
        text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ')
        text.remove_suffix(1);
    return text;
}

// The types entries name without storing them: FTPFileEntry::_type indexes this table. The
// one-character ones are the kinds of a Unix listing's permission column.
constexpr std::string_view kKnownTypes[] = {"",  "file", "dir", "cdir", "pdir", "l",
                                            "c", "b",    "p",   "s",    "D",    "n"};

const std::string& KnownType(size_t index) {
    static const auto* const types = [] {
        auto* strings = new std::array<std::string, std::size(kKnownTypes)>();
        for (size_t i = 0; i < std::size(kKnownTypes); ++i)
            (*strings)[i] = std::string(kKnownTypes[i]);
        return strings;
    }();
    return (*types)[index];
}

// An octal number such as "0755", or 0 when the text is not one.
int64_t ParseOctal(std::string_view text) {
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 8);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 07777)
        return 0;
    return value;
}

}  // namespace

static_assert(std::size(kKnownTypes) < 0xff, "the index 0xff marks a type kept in full");

FTPFileEntry::FTPFileEntry(const FTPFileEntry& other)
    : _filename(other._filename),
      _size(other._size),
      _modified(other._modified),
      _rare(other._rare ? std::make_unique<Rare>(*other._rare) : nullptr),
      _permission(other._permission),
      _type(other._type),
      _isLink(other._isLink) {}

FTPFileEntry& FTPFileEntry::operator=(const FTPFileEntry& other) {
    if (this != &other)
        *this = FTPFileEntry(other);
    return *this;
}

const std::string& FTPFileEntry::Type() const {
    if (_type != kRareType)
        return KnownType(_type);
    // An entry moved from has lost its block: it reads as having no type.
    return _rare ? _rare->type : KnownType(0);
}

const std::string& FTPFileEntry::Others() const {
    return KnownType(0);
}

const std::string& FTPFileEntry::LinkTarget() const {
    return _rare ? _rare->linkTarget : KnownType(0);
}

FTPFileEntry::Rare& FTPFileEntry::rare() {
    if (!_rare)
        _rare = std::make_unique<Rare>();
    return *_rare;
}

void FTPFileEntry::setType(std::string_view type) {
    for (size_t i = 0; i < std::size(kKnownTypes); ++i) {
        if (kKnownTypes[i] == type) {
            _type = static_cast<uint8_t>(i);
            if (_rare)
                _rare->type.clear();
            return;
        }
    }
    rare().type = std::string(type);
    _type = kRareType;
}

void FTPFileEntry::setLinkTarget(std::string target) {
    if (_rare || !target.empty())
        rare().linkTarget = std::move(target);
}

namespace {

// "NAME.EXT;12" and nothing else on the line.
bool IsLoneVmsName(std::string_view line) {
    size_t semicolon = line.rfind(';');
    if (semicolon == std::string_view::npos || semicolon == 0 || semicolon + 1 == line.size() ||
        line.find_first_of(" \t") != std::string_view::npos)
        return false;
    for (char c : line.substr(semicolon + 1)) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

}  // namespace

void ListingLineJoiner::Add(std::string_view line, const Emit& emit) {
    if (_holding) {
        _holding = false;
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t') &&
            line.find_first_not_of(" \t") != std::string_view::npos) {
            _held += line;
            emit(_held);
            return;
        }
        emit(_held);
    }
    if (IsLoneVmsName(line)) {
        _held.assign(line);
        _holding = true;
        return;
    }
    emit(line);
}

void ListingLineJoiner::Finish(const Emit& emit) {
    if (_holding) {
        _holding = false;
        emit(_held);
    }
}

namespace {

// The usual time stamp, fourteen digits and nothing else, read directly: a listing has one
// per entry, and the general pattern took a tenth of a large listing's time. Empty when the
// text is anything else or out of range, for the pattern to decide.
std::optional<Instant> ParsePlainTimestamp(std::string_view text) {
    if (text.size() != 14)
        return std::nullopt;
    int value[7] = {};  // the fourteen digits in pairs
    for (size_t i = 0; i < 14; i += 2) {
        const char high = text[i];
        const char low = text[i + 1];
        if (high < '0' || high > '9' || low < '0' || low > '9')
            return std::nullopt;
        value[i / 2] = (high - '0') * 10 + (low - '0');
    }
    using namespace std::chrono;
    const int yearNumber = value[0] * 100 + value[1];
    // The clock counts nanoseconds in 64 bits: about 1678 to 2261 is all it can hold.
    if (yearNumber < 1678 || yearNumber > 2261 || value[4] > 23 || value[5] > 59 || value[6] > 59)
        return std::nullopt;
    const year_month_day date{year(yearNumber), month(static_cast<unsigned>(value[2])),
                              day(static_cast<unsigned>(value[3]))};
    if (!date.ok())
        return std::nullopt;
    return Instant(sys_days(date) + hours(value[4]) + minutes(value[5]) + seconds(value[6]));
}

}  // namespace

std::optional<Instant> ParseFtpTimestamp(std::string_view text) {
    if (auto plain = ParsePlainTimestamp(text))
        return plain;
    // Read once: a listing reads one of these per entry.
    static const mydatetime::Pattern kTimestamp("yyyyMMddHHmmss");
    // The clock counts nanoseconds in 64 bits: about 1678 to 2261 is all it can hold.
    static const int64_t kFirst = mydatetime::FromCivil({.Year = 1678}).UnixMillis;
    static const int64_t kPastLast = mydatetime::FromCivil({.Year = 2262}).UnixMillis;
    auto parsed = kTimestamp.Parse(text);
    if (!parsed || parsed.value().UnixMillis < kFirst || parsed.value().UnixMillis >= kPastLast)
        return std::nullopt;
    return mydatetime::ToSystemTime(parsed.value());
}

FTPFileEntry newFTPFileEntry(std::string_view line, std::string_view command) {
    return newFTPFileEntry(line, command, std::chrono::system_clock::now());
}

namespace {

// What the facts of an MLSD or MLST line say; the texts point into the line.
struct Facts {
    std::string_view type;
    int64_t size = 0;
    std::optional<Instant> modified;
    int64_t permission = 0;
    bool isLink = false;
    std::string_view linkTarget;
};

// Read in place, without copies: a listing has one such line per entry.
Facts ReadFacts(std::string_view facts) {
    Facts read;
    for (size_t start = 0; start < facts.size();) {
        size_t semicolon = facts.find(';', start);
        // Some servers leave the ";" off the last fact; it still counts when it has "=".
        std::string_view fact =
            facts.substr(start, semicolon == std::string_view::npos ? std::string_view::npos
                                                                    : semicolon - start);
        start = semicolon == std::string_view::npos ? facts.size() : semicolon + 1;
        size_t equals = fact.find('=');
        if (equals == std::string_view::npos)
            continue;
        std::string_view key = TrimSpaces(fact.substr(0, equals));
        std::string_view fullValue = TrimSpaces(fact.substr(equals + 1));
        std::string_view value = TrimSpaces(fullValue.substr(0, fullValue.find('=')));
        if (EqualsIgnoringCase(key, "size")) {
            read.size = ParseDecimal(value);
        } else if (EqualsIgnoringCase(key, "type")) {
            // RFC 3659 makes type values case-insensitive; a link is "OS.unix=slink:target"
            // (some servers write "symlink").
            std::string_view os = "os.unix=";
            if (fullValue.size() > os.size() &&
                EqualsIgnoringCase(fullValue.substr(0, os.size()), os)) {
                std::string_view kind = fullValue.substr(os.size());
                size_t colon = kind.find(':');
                std::string_view name = kind.substr(0, colon);
                if (EqualsIgnoringCase(name, "slink") || EqualsIgnoringCase(name, "symlink")) {
                    read.isLink = true;
                    if (colon != std::string_view::npos)
                        read.linkTarget = kind.substr(colon + 1);
                }
                read.type = fullValue.substr(0, os.size() + name.size());
            } else {
                read.type = value;
                for (std::string_view known : {"file", "dir", "cdir", "pdir"}) {
                    if (EqualsIgnoringCase(value, known))
                        read.type = known;
                }
            }
        } else if (EqualsIgnoringCase(key, "modify")) {
            read.modified = ParseFtpTimestamp(value);
        } else if (EqualsIgnoringCase(key, "unix.mode")) {
            read.permission = ParseOctal(value);
        }
    }
    return read;
}

}  // namespace

FTPFileEntry newFTPFileEntry(std::string_view line, std::string_view command, Instant now) {
    FTPFileEntry entry;
    if (command == "MLSD" || command == "MLST") {
        // Facts never contain a blank; the first blank starts the name, so a name may itself
        // hold ";" (splitting at the last ";" would turn "a;b" into a different file).
        size_t blank = line.find(' ');
        const Facts facts = ReadFacts(line.substr(0, blank));
        entry._size = facts.size;
        entry.setModified(facts.modified);
        entry._permission = static_cast<uint16_t>(facts.permission);
        entry.setType(facts.type);
        entry._isLink = facts.isLink;
        if (!facts.linkTarget.empty())
            entry.setLinkTarget(std::string(facts.linkTarget));
        if (blank != std::string_view::npos)
            entry._filename = std::string(line.substr(blank + 1));
    } else if (command == "LIST") {
        detail::ParseListLine(line, now, entry);
    } else if (command == "NLST") {
        size_t slash = line.rfind('/');
        entry._filename =
            std::string(slash == std::string_view::npos ? line : line.substr(slash + 1));
    }
    return entry;
}

}  // namespace myftp
