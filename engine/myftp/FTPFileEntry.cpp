#include "myftp/FTPFileEntry.h"

#include <cctype>
#include <charconv>

#include "mydatetime/DateTime.h"
#include "myutils/Text.h"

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

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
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
            // Some servers leave the ";" off the last fact; it still counts when it has "=".
            std::string_view fact =
                facts.substr(start, semicolon == std::string_view::npos ? std::string_view::npos
                                                                        : semicolon - start);
            start = semicolon == std::string_view::npos ? facts.size() : semicolon + 1;
            size_t equals = fact.find('=');
            if (equals == std::string_view::npos)
                continue;
            std::string key(myutils::Trim(fact.substr(0, equals), " "));
            for (char& c : key)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string_view fullValue = myutils::Trim(fact.substr(equals + 1), " ");
            std::string_view value = myutils::Trim(fullValue.substr(0, fullValue.find('=')), " ");
            if (key == "size") {
                entry._size = ParseDecimal(value);
            } else if (key == "type") {
                // RFC 3659 makes type values case-insensitive; a link is "OS.unix=slink:target"
                // (some servers write "symlink").
                std::string_view os = "os.unix=";
                if (fullValue.size() > os.size() &&
                    EqualsIgnoringCase(fullValue.substr(0, os.size()), os)) {
                    std::string_view kind = fullValue.substr(os.size());
                    size_t colon = kind.find(':');
                    std::string_view name = kind.substr(0, colon);
                    if (EqualsIgnoringCase(name, "slink") || EqualsIgnoringCase(name, "symlink")) {
                        entry._isLink = true;
                        if (colon != std::string_view::npos)
                            entry._linkTarget = std::string(kind.substr(colon + 1));
                    }
                    entry._type = std::string(fullValue.substr(0, os.size() + name.size()));
                } else {
                    entry._type = std::string(value);
                    for (std::string_view known : {"file", "dir", "cdir", "pdir"}) {
                        if (EqualsIgnoringCase(value, known))
                            entry._type = std::string(known);
                    }
                }
            } else if (key == "modify") {
                entry._modifiedTime = ParseFtpTimestamp(value);
            } else if (key == "unix.mode") {
                entry._permission = ParseOctal(value);
            }
        }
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
