#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "myutils/Error.h"

namespace ravlin {

struct AppConfig;
struct FtpConfig;

// Most arrays and objects a settings text may nest; deeper input fails as soon as the parser
// reaches the level past it, before building it. The settings themselves use three.
inline constexpr int kMaxSettingsDepth = 512;

// The settings text behind a load argument: the content of the regular file at that path,
// or, when no file exists there, the argument itself. Fails when the file cannot be read
// (any read error, not only a failed open) and when the text holds a zero byte.
myutils::Result<std::string> ReadSettingsSource(std::string pathOrText);

// Applies a settings text to config, which holds the defaults. An empty text leaves them;
// invalid JSON, a zero byte, nesting deeper than kMaxSettingsDepth or a top level that is not
// an object fails. Members of an unexpected JSON type keep their defaults. Never throws.
myutils::Status ParseSettings(std::string_view text, AppConfig& config);

// One server entry from the JSON object text, read as the settings file's entries are but
// with "Password" and "ProxyPassword" as typed, not in their stored form. Fails as
// ParseSettings does.
myutils::Result<std::shared_ptr<FtpConfig>> ParseTypedServerEntry(std::string_view text);
// The JSON text of the settings: members sorted, four-blank indent, no final line feed,
// passwords in their stored form. Text that is not valid UTF-8 is written with U+FFFD, and
// passwords are keyed by the name as written, so they load again under the changed name.
myutils::Result<std::string> FormatSettings(const AppConfig& config);

// Writes text to path atomically: a temporary file in the same folder (mode 0600), named
// "." + file name + "." + process id + "." + six random characters, is flushed and renamed
// over the target, so a failure leaves the old file as it was. Temporary files of that
// pattern beside the target whose process has ended (or is this one) are removed first: they
// are what a save killed midway left. Saves of one process run one at a time. Missing
// folders are created with mode 0700.
myutils::Status WriteSettingsFile(const std::string& path, std::string_view text);

}  // namespace ravlin
