/*
 * Chooses the status text by precedence: any error text first, then Finished, then Pending for a
 * negative percent, then the direction or Deleting, else an empty text.
 */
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
    if (type == TaskKind::Delete)
        return QStringLiteral("Deleting");
    return {};
}
