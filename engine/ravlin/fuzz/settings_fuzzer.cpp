// Feeds arbitrary bytes to the settings loader and, when they load, through a save and a
// second load: neither may crash, and the saved text must load again.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ravlin/AppConfig.h"
#include "ravlin/SettingsFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ravlin::AppConfig config;
    if (!ravlin::ParseSettings(text, config))
        return 0;
    auto saved = ravlin::FormatSettings(config);
    if (!saved)
        std::abort();
    ravlin::AppConfig again;
    if (!ravlin::ParseSettings(saved.value(), again))
        std::abort();
    auto savedAgain = ravlin::FormatSettings(again);
    if (!savedAgain || savedAgain.value() != saved.value())
        std::abort();
    return 0;
}
