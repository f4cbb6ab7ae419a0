#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QHash>
#include <QIcon>
#include <QSet>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

#include "shell/EngineErrors.h"
#include "shell/TaskInfo.h"

// The rows of one task list: one record per task in a plain vector, in the order the tasks
// first reported, with which task is in which row. The queued kind keeps waiting and running
// tasks (its result column is a progress cell: the percent, and the bytes, speed and time
// left as the detail) and lets a task go with its last update; the finished kind keeps finished
// tasks with their result until they are removed. Every change announces exactly what it touched:
// an inserted or removed row, or the changed cells of one row. GUI thread only.
class TaskTableModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum Kind { Queued = 0, Finished = 1 };
    enum Column {
        OperationColumn,
        LocalColumn,
        RemoteColumn,
        StartColumn,
        TimeUsedColumn,
        ResultColumn,
        ColumnCount
    };
    // What update did with a report.
    enum class Change { Ignored, Added, Updated, Removed };

    TaskTableModel(Kind kind, QObject* parent);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // Shows ti: a new row at the end, an updated row, or (queued kind, finished task) a removed
    // row. In the queued kind a report of a running task whose percent did not change is
    // ignored until a second of the task's time has passed since the last one shown, and a
    // task that reports its end before it ever had a row gets none. In the finished kind,
    // cancelledByUser shows a task that ended with an error as "Cancelled", no failure. Texts
    // are taken in the language chosen at the time of the report.
    Change update(const TaskInfo& ti, bool cancelledByUser = false);
    // The task shown in row, or an empty text out of range.
    QString taskIdAt(int row) const;
    // The local file of the task in row, as reported; empty out of range.
    QString localPathAt(int row) const;
    // The row showing taskId, or -1.
    int rowOf(const QString& taskId) const;
    // The task ids, one per row in row order.
    QStringList rowIds() const;
    // The session of the last update; empty before the first.
    const QString& sessionName() const { return _sessionName; }
    // Removes one row; the rows below move up. Out-of-range rows are ignored.
    void removeTask(int row);
    // Removes every row.
    void clear();

    // Queued kind: the user asked to cancel a task, or every task listed now. The engine
    // reports a cancelled task like a failed one, with its abort text as the error, so this
    // is what tells them apart; the mark goes with the task's last update.
    void markCancelRequested(const QString& taskId);
    void markAllCancelRequested();
    bool cancelRequested(const QString& taskId) const;

    // The colour of failed results (from the palette of the list's widget).
    void setErrorColour(const QColor& colour);
    // Takes the column headers of the language now chosen.
    void retranslate();

    // "%1 ms" up to a second, whole seconds above.
    static QString timeUsedText(int64_t elapsedMs);
    // The transfer speed shown beside a running task's progress ("1.50 MB/s"), or empty.
    static QString speedText(const TaskInfo& ti);
    // The estimated time left of a running task in ms, from its pace so far; -1 when unknown.
    static int64_t remainingMs(const TaskInfo& ti);
    // "m:ss", or "h:mm:ss" from an hour, seconds rounded up.
    static QString durationText(int64_t ms);
    // "12.0 MB of 1.00 GB" for a running task whose byte total is known, else empty.
    static QString bytesText(const TaskInfo& ti);
    // What stands beside a running task's bar: the bytes done of the total, the speed and the
    // time left, as far as known.
    static QString progressDetail(const TaskInfo& ti);

  private:
    struct Row {
        QString taskId;
        QString localPath;
        QString remotePath;
        QString startText;
        int icon = -1;  // index into _icons, -1 for none
        // Changed by later reports.
        QString timeUsedText;
        int percent = 0;     // queued kind
        QString detail;      // queued kind: speed and time left
        QString resultText;  // finished kind
        QString errorText;   // finished kind: the engine's words when resultText explains them
        bool failed = false;
        TransferCheck check = TransferCheck::None;  // finished kind
        QString checkText;  // finished kind: how the files were checked, in words
    };

    // Fills what every report changes.
    void fill(Row& row, const TaskInfo& ti, bool cancelledByUser) const;

    const Kind _kind;
    std::vector<Row> _rows;
    QHash<QString, int> _rowOfId;  // the inverse of _rows[i].taskId
    QString _sessionName;
    QList<QIcon> _icons;   // download, upload, delete
    QIcon _checkIcons[4];  // by TransferCheck
    QString _headers[ColumnCount];
    QColor _errorColour;
    // Queued kind: what was last shown of each running task, for the throttling.
    struct Shown {
        int percent = 0;
        int64_t time = 0;
    };
    QHash<QString, Shown> _lastShown;
    // Queued kind: tasks the user cancelled that have not reported their end yet.
    QSet<QString> _cancelRequested;
};
