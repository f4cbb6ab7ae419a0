#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QWidget>

#include "explorers/TaskTableModel.h"
#include "shell/TaskInfo.h"

class MyTableView;
class QAction;
class QMenu;

// The tasks of one connection in a table. The queued kind lists waiting and running tasks with
// a progress bar and drops a task when it finishes; the finished kind keeps finished tasks with
// their result (errors in the palette's error colour). Which task is in which row is its
// TaskTableModel's; the widget shows the model and hands it the updates and the user's
// removals. Cancel / remove through the context menu and the Delete key; "Show in explorer"
// reveals the local file. The finished kind retries failed and cancelled tasks: the task is
// queued again in its session and its old row goes, so one file is never listed twice. GUI
// thread only.
class TaskExplorer : public QWidget {
    Q_OBJECT

  public:
    using Kind = TaskTableModel::Kind;
    static constexpr Kind Queued = TaskTableModel::Queued;
    static constexpr Kind Finished = TaskTableModel::Finished;
    using Column = TaskTableModel::Column;
    static constexpr int OperationColumn = TaskTableModel::OperationColumn;
    static constexpr int LocalColumn = TaskTableModel::LocalColumn;
    static constexpr int RemoteColumn = TaskTableModel::RemoteColumn;
    static constexpr int StartColumn = TaskTableModel::StartColumn;
    static constexpr int TimeUsedColumn = TaskTableModel::TimeUsedColumn;
    static constexpr int ResultColumn = TaskTableModel::ResultColumn;
    static constexpr int ColumnCount = TaskTableModel::ColumnCount;

    TaskExplorer(QWidget* parent, Kind kind);

    // Shows ti (TaskTableModel::update). A new finished row is scrolled to when the list was
    // at its end.
    void update(const TaskInfo& ti, bool cancelledByUser = false);
    // Queued kind: whether the user asked here to cancel the task (by its row or with Cancel
    // All) and the engine has not yet reported it finished.
    bool cancelRequested(const QString& taskId) const { return _model->cancelRequested(taskId); }

    MyTableView* table() const { return _table; }
    TaskTableModel* model() const { return _model; }
    Kind kind() const { return _kind; }

    // What openInExplorer hands to the platform layer for a row's local path.
    static QString nativeLocalPath(const QString& localPath);

    // Finished kind: the tasks Retry would queue again, in row order: of the selected rows
    // those that failed or were cancelled; with failedOnly (Retry all failed) every row that
    // failed, selected or not, and no cancelled one.
    QStringList retryableTaskIds(bool failedOnly) const;

  public slots:
    void customContextMenuRequested(const QPoint& pos);
    void openInExplorer();
    void remove();
    void removeAll();
    // Finished kind: queue the tasks of retryableTaskIds again and remove their rows. Stops
    // at the first task the engine refuses, which keeps its row, and says why.
    void retry();
    void retryAllFailed();

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    // The menu entries and column headers, in the language now chosen.
    void retranslateUi();
    void retryTasks(const QStringList& taskIds);
    // The selected rows, top to bottom.
    QList<int> selectedRows() const;

    TaskTableModel* _model;
    MyTableView* _table;
    QMenu* _contextMenu;
    QAction* _showInExplorerAction;
    QAction* _removeAllAction;
    QAction* _removeAction;
    QAction* _retryAction;
    QAction* _retryAllFailedAction;
    const Kind _kind;
    // Finished kind: the last report of each listed task that ended with an error, which a
    // retry queues again, and whether the user had cancelled it. A row's record goes with it.
    struct Ended {
        TaskInfo info;
        bool cancelled = false;
    };
    QHash<QString, Ended> _ended;
};
