#pragma once

#include <QString>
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
// reveals the local file. GUI thread only.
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

    TaskTableModel* _model;
    MyTableView* _table;
    QMenu* _contextMenu;
    QAction* _showInExplorerAction;
    QAction* _removeAllAction;
    QAction* _removeAction;
    const Kind _kind;
};
