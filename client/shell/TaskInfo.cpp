#include "shell/TaskInfo.h"

QString TaskInfo::statusText() const {
    if (!error.isEmpty())
        return error;
    if (finished())
        return QStringLiteral("Finished");
    if (percent < 0)
        return QStringLiteral("Pending");
    switch (type) {
        case 0:
        case 1:
            return QStringLiteral("Downloading");
        case 2:
        case 3:
            return QStringLiteral("Uploading");
        case 4:
            return QStringLiteral("Deleting");
        default:
            return {};
    }
}
