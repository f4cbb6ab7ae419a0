/*
 * Equality for the whole settings copy: scalar fields compared as one tuple, then servers compared
 * by name.
 */
#include "shell/Setting.h"

#include <tuple>

bool operator==(const Setting& a, const Setting& b) {
    auto scalars = [](const Setting& s) {
        return std::tie(s.language, s.logLevel, s.logFolder, s.connectTimeout, s.readTimeout,
                        s.fileSizeFormat, s.fileSizePrecision, s.existingFileRule,
                        s.verifyTransfers);
    };
    // Equal sizes plus every key of a being found in b with an equal value means the hashes match,
    // whatever order QHash iterates in.
    if (scalars(a) != scalars(b) || a.servers.size() != b.servers.size())
        return false;
    for (auto it = a.servers.cbegin(); it != a.servers.cend(); ++it) {
        auto other = b.servers.constFind(it.key());
        if (other == b.servers.cend() || !(it.value() == other.value()))
            return false;
    }
    return true;
}
