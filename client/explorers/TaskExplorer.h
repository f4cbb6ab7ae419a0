#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <cstdint>

#include "shell/TaskInfo.h"

class MyTableView;
class QAction;
class QMenu;

// The tasks of one connection in a table. The queued kind lists waiting and running tasks with
// a progress bar and drops a task when it finishes; the finished kind keeps finished tasks with
// their result (errors in the palette's error colour). Cancel / remove through the context
// menu and the Delete key; "Show in explorer" reveals the local file. GUI thread only.
class TaskExplorer : public QWidget {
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

    TaskExplorer(QWidget* parent, Kind kind);

    // Shows ti: a new row, an updated row, or (queued kind, finished task) a removed row. In the
    // queued kind an update of a running task whose percent did not change is shown only when
    // at least a second of the task's time passed since the last shown one. In the finished
    // kind, cancelledByUser shows a task that ended with an error as "Cancelled" in the normal
    // colour. A new finished row is scrolled to when the list was at its end.
    void update(const TaskInfo& ti, bool cancelledByUser = false);
    // Queued kind: whether the user asked here to cancel the task (by its row or with Cancel
    // All) and the engine has not yet reported it finished. The engine reports a cancelled
    // task like a failed one, with its abort text as the error, so this is what tells them
    // apart.
    bool cancelRequested(const QString& taskId) const;

    MyTableView* table() const { return _table; }
    const QStringList& rowIds() const { return _rowIds; }
    Kind kind() const { return _kind; }

    // "%1 ms" up to a second, whole seconds above.
    static QString timeUsedText(int64_t elapsedMs);
    // The transfer speed shown beside a running task's progress ("1.50 MB/s"), or empty.
    static QString speedText(const TaskInfo& ti);
    // The estimated time left of a running task in ms, from its pace so far; -1 when unknown.
    static int64_t remainingMs(const TaskInfo& ti);
    // "m:ss", or "h:mm:ss" from an hour, seconds rounded up.
    static QString durationText(int64_t ms);
    // What stands beside a running task's bar: the speed and the time left, as far as known.
    static QString progressDetail(const TaskInfo& ti);
    // What openInExplorer hands to the platform layer for a row's local path.
    static QString nativeLocalPath(const QString& localPath);

  public slots:
    void customContextMenuRequested(const QPoint& pos);
    void openInExplorer();
    void remove();
    void removeAll();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    // The menu entries and column headers, in the language now chosen.
    void retranslateUi();
    int rowOf(const QString& taskId) const;
    void removeRowAt(int row);

    MyTableView* _table;
    QMenu* _contextMenu;
    QAction* _showInExplorerAction;
    QAction* _removeAllAction;
    QAction* _removeAction;
    const Kind _kind;
    QString _sessionName;
    // Row bookkeeping: _rowIds[i] is the task shown in row i; _rowOfId is its inverse.
    QStringList _rowIds;
    QHash<QString, int> _rowOfId;
    // Queued kind: what was last shown of each running task, for the throttling.
    struct Shown {
        int percent = 0;
        int64_t time = 0;
    };
    QHash<QString, Shown> _lastShown;
    // Queued kind: tasks the user cancelled that have not reported their end yet.
    QSet<QString> _cancelRequested;
};
