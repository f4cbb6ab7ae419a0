#pragma once

#include <QMetaType>
#include <QString>
#include <cstdint>

#include "ravlin.h"

// One task update as the engine reported it.
struct TaskInfo {
    QString sessionName;
    QString taskId;
    int type = RAVLIN_TASK_TYPE_DOWNLOAD_FOLDER;
    QString localPath;
    QString remotePath;
    int percent = 0;  // negative while pending
    int64_t uploadSpeed = 0;
    int64_t downloadSpeed = 0;
    QString error;
    int state = -1;         // RAVLIN_TASK_STATE_*, -1 before the engine's first update
    int64_t startTime = 0;  // ms since 1970
    int64_t endTime = 0;

    bool finished() const { return state == RAVLIN_TASK_STATE_ENDED; }
    bool active() const { return state <= RAVLIN_TASK_STATE_RUNNING; }
    bool downloads() const {
        return type == RAVLIN_TASK_TYPE_DOWNLOAD_FOLDER || type == RAVLIN_TASK_TYPE_DOWNLOAD_FILE;
    }
    bool uploads() const {
        return type == RAVLIN_TASK_TYPE_UPLOAD_FOLDER || type == RAVLIN_TASK_TYPE_UPLOAD_FILE;
    }
    // The untranslated result text shown for the task: the error, "Finished", "Pending", or
    // what the task does.
    QString statusText() const;
};

Q_DECLARE_METATYPE(TaskInfo)
