#include "shell/TaskInfo.h"

QString TaskInfo::statusText() const {
    if (!error.isEmpty())
        return error;
    if (finished())
        return QStringLiteral("Finished");
    if (percent < 0)
        return QStringLiteral("Pending");
    if (downloads())
        return QStringLiteral("Downloading");
    if (uploads())
        return QStringLiteral("Uploading");
    if (type == RAVLIN_TASK_TYPE_DELETE)
        return QStringLiteral("Deleting");
    return {};
}
