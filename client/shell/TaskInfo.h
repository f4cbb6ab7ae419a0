#pragma once

#include <QMetaType>
#include <QString>
#include <cstdint>

// One task update as the engine reported it.
struct TaskInfo {
    QString sessionName;
    QString taskId;
    int type = 0;  // 0, 1 download; 2, 3 upload; 4 delete
    QString localPath;
    QString remotePath;
    int percent = 0;  // negative while pending
    int64_t uploadSpeed = 0;
    int64_t downloadSpeed = 0;
    QString error;
    int state = -1;
    int64_t startTime = 0;  // ms since 1970
    int64_t endTime = 0;

    bool finished() const { return state == 3; }
    bool active() const { return state < 2; }
    // The untranslated result text shown for the task: the error, "Finished", "Pending", or
    // what the task does.
    QString statusText() const;
};

Q_DECLARE_METATYPE(TaskInfo)
