#pragma once

#include <QMetaType>
#include <QString>
#include <cstdint>

// What a task does. The engine's numbers are turned into these once, in the engine wrapper;
// Unknown stands for a number this program does not know (a newer engine).
enum class TaskKind { DownloadFolder, DownloadFile, UploadFolder, UploadFile, Delete, Unknown };

// Where a task is. NotReported until the engine's first update (and for a state number this
// program does not know); a task runs from its creation until its last update, which ends it
// (done, failed or cancelled).
enum class TaskState { NotReported, Running, Ended };

// One task update as the engine reported it.
struct TaskInfo {
    QString sessionName;
    QString taskId;
    TaskKind type = TaskKind::DownloadFolder;
    QString localPath;
    QString remotePath;
    int percent = 0;  // negative while pending
    int64_t uploadSpeed = 0;
    int64_t downloadSpeed = 0;
    QString error;
    TaskState state = TaskState::NotReported;
    int64_t startTime = 0;  // ms since 1970
    int64_t endTime = 0;
    int64_t bytesDone = 0;    // of the task's files
    int64_t bytesTotal = -1;  // -1 while unknown
    // How the files of a finished task were checked: a hash algorithm's name ("SHA-256",
    // "SHA-1", "MD5", "CRC-32"), "size" or "skipped" (transferCheckOf reads it); empty when
    // they were not.
    QString verification;
    // The cause of the error as the engine's JSON object, empty when there is none.
    QString errorCause;

    bool finished() const { return state == TaskState::Ended; }
    bool active() const { return state != TaskState::Ended; }
    bool downloads() const {
        return type == TaskKind::DownloadFolder || type == TaskKind::DownloadFile;
    }
    bool uploads() const { return type == TaskKind::UploadFolder || type == TaskKind::UploadFile; }
    // The untranslated result text shown for the task: the error, "Finished", "Pending", or
    // what the task does.
    QString statusText() const;
};

Q_DECLARE_METATYPE(TaskInfo)
