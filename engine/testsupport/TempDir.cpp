/*
 * Creates a uniquely named temporary directory through mkdtemp and removes its whole tree on
 * destruction.
 */
#include "testsupport/TempDir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

namespace testsupport {

TempDir::TempDir(std::string_view prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / std::string(prefix)).string();
    // mkdtemp requires the template to end in exactly six X characters.
    templ += "-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + templ);
    _path = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
}

}  // namespace testsupport
