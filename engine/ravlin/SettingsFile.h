#pragma once

#include <string>
#include <string_view>

#include "myutils/Error.h"

namespace ravlin {

struct AppConfig;

// The settings text behind a load argument: the content of the regular file at that path,
// or, when no file exists there, the argument itself. Fails when the file cannot be read.
myutils::Result<std::string> ReadSettingsSource(const std::string& pathOrText);

// Applies a settings text to config, which holds the defaults. An empty text leaves them;
// invalid JSON or a top level that is not an object fails. Members of an unexpected JSON type
// keep their defaults. Never throws.
myutils::Status ParseSettings(std::string_view text, AppConfig& config);

// The JSON text of the settings: members sorted, four-blank indent, no final line feed,
// passwords in their stored form.
myutils::Result<std::string> FormatSettings(const AppConfig& config);

// Writes text to path atomically: a temporary file in the same folder (mode 0600) is flushed
// and renamed over the target, so a failure leaves the old file as it was. Missing folders
// are created with mode 0700.
myutils::Status WriteSettingsFile(const std::string& path, std::string_view text);

}  // namespace ravlin
