/*
 * Shows one session's transfer tasks, queued or finished, as a table over a TaskTableModel, and
 * turns the context menu and the Delete key into controller calls. update() feeds each task report
 * into the model. In a finished table it also keeps, in _ended, the last report of each listed
 * task that ended with an error, with whether the user cancelled it; retry works only from these
 * records. A record goes whenever its row leaves the model, by whatever path. Queued tasks are
 * only marked and asked to cancel, and their rows go when the engine reports them finished, while
 * finished records leave the table before the engine is told to forget them.
 */
#include "explorers/TaskExplorer.h"

#include <QAction>
#include <QDir>
#include <QFont>
#include <QHeaderView>
#include <QMenu>
#include <QPointer>
#include <QResizeEvent>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "explorers/Colours.h"
#include "explorers/MyTableView.h"
#include "shell/Controller.h"
#include "shell/MessageBoxes.h"
#include "shell/MyException.h"
#include "shell/PlatformShell.h"
#include "shell/Translator.h"

namespace {

// Fixed widths for the operation column and for each of the two time columns; resizeEvent shares
// what is left among the paths and the result.
constexpr int kOperationWidth = 96;
constexpr int kTimeWidth = 160;

QIcon icon(const char* name) {
    return QIcon(QStringLiteral(":/icons/resources/icons/%1.png").arg(QLatin1String(name)));
}

}  // namespace

// The table is given the caller's-model form of MyTableView, so it has no cell store and its cell
// operations must not be used here.
TaskExplorer::TaskExplorer(QWidget* parent, Kind kind)
    : QWidget(parent),
      _model(new TaskTableModel(kind, this)),
      _table(new MyTableView(this, _model)),
      _contextMenu(new QMenu(this)),
      _kind(kind) {
    // Texts stay empty here; retranslateUi, called below and again on every language change, fills
    // them.
    _showInExplorerAction = new QAction(icon("ctx_open"), QString(), this);
    _removeAllAction = new QAction(icon("ctx_delete"), QString(), this);
    _removeAction = new QAction(icon("ctx_delete"), QString(), this);
    _retryAction = new QAction(icon("ctx_refresh"), QString(), this);
    _retryAllFailedAction = new QAction(this);
    _retryAction->setObjectName(QStringLiteral("retryAction"));
    _retryAllFailedAction->setObjectName(QStringLiteral("retryAllFailedAction"));
    connect(_showInExplorerAction, &QAction::triggered, this, &TaskExplorer::openInExplorer);
    connect(_removeAllAction, &QAction::triggered, this, &TaskExplorer::removeAll);
    connect(_removeAction, &QAction::triggered, this, &TaskExplorer::remove);
    connect(_retryAction, &QAction::triggered, this, &TaskExplorer::retry);
    connect(_retryAllFailedAction, &QAction::triggered, this, &TaskExplorer::retryAllFailed);
    // Whatever removes a row (the user, a retry, clearing) lets its retry record go too.
    connect(_model, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex&, int first, int last) {
                // rowsAboutToBeRemoved comes while the leaving rows still hold their ids; after
                // the removal taskIdAt(first) would already name a row that moved up.
                for (int row = first; row <= last; ++row)
                    _ended.remove(_model->taskIdAt(row));
            });

    retranslateUi();
    // Read from the palette again on every PaletteChange, in changeEvent.
    _model->setErrorColour(colours::error(palette()));
    QFont bold = _table->horizontalHeader()->font();
    bold.setWeight(QFont::Bold);
    _table->horizontalHeader()->setFont(bold);
    _table->horizontalHeader()->setHighlightSections(false);
    _table->verticalHeader()->hide();
    // Finished records are handled in groups (retry, remove); a queued task one at a time.
    _table->setSelectionMode(kind == Finished ? QAbstractItemView::ExtendedSelection
                                              : QAbstractItemView::SingleSelection);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setShowGrid(false);
    _table->setFrameShape(QFrame::NoFrame);
    _table->setContextMenuPolicy(Qt::CustomContextMenu);
    // Only the fixed columns are sized here; the other three follow the widget's width in
    // resizeEvent.
    _table->horizontalHeader()->resizeSection(OperationColumn, kOperationWidth);
    _table->horizontalHeader()->resizeSection(StartColumn, kTimeWidth);
    _table->horizontalHeader()->resizeSection(TimeUsedColumn, kTimeWidth);
    connect(_table, &QWidget::customContextMenuRequested, this,
            &TaskExplorer::customContextMenuRequested);

    // WidgetWithChildrenShortcut lets Delete fire while focus is in the table, a child, but not
    // from elsewhere in the window.
    auto* del = new QShortcut(QKeySequence::Delete, this);
    del->setContext(Qt::WidgetWithChildrenShortcut);
    connect(del, &QShortcut::activated, this, &TaskExplorer::remove);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_table);
}

QString TaskExplorer::nativeLocalPath(const QString& localPath) {
    return QDir::toNativeSeparators(localPath);
}

void TaskExplorer::update(const TaskInfo& ti, bool cancelledByUser) {
    // A new row at the end is followed only by a user who was already looking at the end.
    const bool atBottom = _kind == Finished && _table->scrolledToBottom();
    const TaskTableModel::Change change = _model->update(ti, cancelledByUser);
    // Only a task the table lists gets a record. Any other report for it, still running or
    // finished without error, drops an old record, so a clean report stops a retry.
    if (_kind == Finished && _model->rowOf(ti.taskId) >= 0) {
        if (ti.finished() && !ti.error.isEmpty())
            _ended.insert(ti.taskId, {ti, cancelledByUser});
        else
            _ended.remove(ti.taskId);
    }
    // Only a newly added row scrolls; a row changing in place leaves the view where it is.
    if (change == TaskTableModel::Change::Added && atBottom) {
        _table->scrollToBottom();
        // Once more when the layout has settled: the new row may bring in a scroll bar, which
        // takes height from the rows shown.
        QTimer::singleShot(0, _table, &QAbstractItemView::scrollToBottom);
    }
}

// The menu is rebuilt on every request, so its entries match where the click fell and what can be
// retried now.
void TaskExplorer::customContextMenuRequested(const QPoint& pos) {
    _contextMenu->clear();
    if (_kind == Finished) {
        // Retry needs a record among the selected rows; retry all failed needs one among all rows
        // that the user did not cancel.
        _retryAction->setEnabled(!retryableTaskIds(false).isEmpty());
        _retryAllFailedAction->setEnabled(!retryableTaskIds(true).isEmpty());
    }
    // On a row the whole menu; on empty space only the actions on the whole table.
    if (_table->indexAt(pos).isValid()) {
        if (_kind == Finished) {
            _contextMenu->addActions({_retryAction, _retryAllFailedAction});
            _contextMenu->addSeparator();
        }
        _contextMenu->addActions({_showInExplorerAction, _removeAllAction, _removeAction});
    } else {
        if (_kind == Finished) {
            _contextMenu->addAction(_retryAllFailedAction);
            _contextMenu->addSeparator();
        }
        _contextMenu->addAction(_removeAllAction);
    }
    // pos is in viewport coordinates, so it is mapped from the viewport, not from the table
    // widget.
    _contextMenu->popup(_table->viewport()->mapToGlobal(pos));
}

void TaskExplorer::openInExplorer() {
    const int row = _table->selectedRow();
    if (row < 0)
        return;
    const QString path = nativeLocalPath(_model->localPathAt(row));
    // The answer may come later, from the event loop: the explorer may be gone by then.
    QPointer<TaskExplorer> self(this);
    // The callback holds the path by value and the explorer as a QPointer, which is null if the
    // explorer was deleted, and then no message is shown.
    platform::showInFileManager(path, [self, path] {
        if (self)
            showErrorMessage(self, uiText(QStringLiteral("LB_NoFileManager")).arg(path));
    });
}

// Sorted ascending, whatever order the rows were selected in; remove() walks this list from the
// end.
QList<int> TaskExplorer::selectedRows() const {
    QList<int> rows;
    for (const QModelIndex& index : _table->selectionModel()->selectedRows())
        rows.append(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Ids of rows that have a retry record. For rows A (error), B (cancelled by the user) and C (no
// error), retry all failed gives [A], and Retry with B and C selected gives [B]: a cancelled task
// is retried only when picked by hand. A queued table gives none.
QStringList TaskExplorer::retryableTaskIds(bool failedOnly) const {
    QStringList ids;
    if (_kind != Finished)
        return ids;
    const QStringList candidates = failedOnly ? _model->rowIds() : [this] {
        QStringList selected;
        for (const int row : selectedRows())
            selected.append(_model->taskIdAt(row));
        return selected;
    }();
    for (const QString& id : candidates) {
        const auto it = _ended.constFind(id);
        if (it != _ended.constEnd() && !(failedOnly && it->cancelled))
            ids.append(id);
    }
    return ids;
}

void TaskExplorer::retry() {
    retryTasks(retryableTaskIds(false));
}

void TaskExplorer::retryAllFailed() {
    retryTasks(retryableTaskIds(true));
}

// Stops at the first exception; the tasks retried before it stay retried and their rows stay gone.
void TaskExplorer::retryTasks(const QStringList& taskIds) {
    for (const QString& id : taskIds) {
        const auto it = _ended.constFind(id);
        if (it == _ended.constEnd())
            continue;
        // Copied because removeTask below triggers rowsAboutToBeRemoved, which erases this entry
        // and leaves it dangling.
        const TaskInfo info = it->info;
        try {
            Controller* controller = Controller::instance();
            controller->retryTask(info);
            // The new task has its own row once it ends; the old record would list the same
            // file twice. It goes even when the engine cannot forget it.
            _model->removeTask(_model->rowOf(id));
            controller->removeFinishedTask(info.sessionName, id);
        } catch (const MyException& e) {
            showErrorMessage(this, uiText(QStringLiteral("LB_RetryTaskFailed")) +
                                       QStringLiteral(": ") + e.errorText);
            return;
        }
    }
}

void TaskExplorer::remove() {
    if (_kind == Finished) {
        const QList<int> rows = selectedRows();
        if (rows.isEmpty())
            return;
        const QString session = _model->sessionName();
        // An exception ends the loop: the failing row has already left the table, and the rows
        // above it stay.
        try {
            // Bottom up, so the rows still to go keep their numbers. The records leave the
            // table even when the engine cannot forget them.
            for (auto row = rows.crbegin(); row != rows.crend(); ++row) {
                const QString id = _model->taskIdAt(*row);
                _model->removeTask(*row);
                Controller::instance()->removeFinishedTask(session, id);
            }
        } catch (const MyException& e) {
            showErrorMessage(this, uiText(QStringLiteral("LB_RemoveTaskFailed")) +
                                       QStringLiteral(": ") + e.errorText);
        }
        return;
    }
    // A queued table allows one selected row; an empty id means there is no task to cancel.
    const int row = _table->selectedRow();
    const QString id = _model->taskIdAt(row);
    if (id.isEmpty())
        return;
    try {
        // The row goes when the engine reports the task finished.
        _model->markCancelRequested(id);
        Controller::instance()->cancelTask(_model->sessionName(), id);
    } catch (const MyException& e) {
        showErrorMessage(this, uiText(QStringLiteral("LB_RemoveTaskFailed")) +
                                   QStringLiteral(": ") + e.errorText);
    }
}

// The finished table is cleared before the engine is asked, with "*" in place of one task id; the
// queued table only marks its rows, which go as the engine reports the tasks finished.
void TaskExplorer::removeAll() {
    if (_table->rowCount() == 0)
        return;
    try {
        if (_kind == Finished) {
            _model->clear();
            Controller::instance()->removeFinishedTask(_model->sessionName(), QStringLiteral("*"));
        } else {
            _model->markAllCancelRequested();
            Controller::instance()->cancelTask(_model->sessionName(), QStringLiteral("*"));
        }
    } catch (const MyException& e) {
        showErrorMessage(this, uiText(QStringLiteral("LB_RemoveTaskFailed")) +
                                   QStringLiteral(": ") + e.errorText);
    }
}

// A queued table names its entries Cancel and Cancel all, a finished one Remove and Remove all;
// the model's own texts follow.
void TaskExplorer::retranslateUi() {
    const bool queued = _kind == Queued;
    _showInExplorerAction->setText(uiText(QStringLiteral("ME_ShowInExplorer")));
    _removeAllAction->setText(
        uiText(queued ? QStringLiteral("ME_CancelAll") : QStringLiteral("ME_RemoveAll")));
    _removeAction->setText(
        uiText(queued ? QStringLiteral("ME_Cancel") : QStringLiteral("ME_Remove")));
    _retryAction->setText(uiText(QStringLiteral("ME_Retry")));
    _retryAllFailedAction->setText(uiText(QStringLiteral("ME_RetryAllFailed")));
    _model->retranslate();
}

void TaskExplorer::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
    else if (event->type() == QEvent::PaletteChange)
        _model->setErrorColour(colours::error(palette()));
}

// Width 1000 leaves free = 1000 - 416 = 584 and a result column of 194, so each path gets 195. In
// a queued table whose wanted width is 288, the cap free - 200 = 384 lets it have 288, and the
// paths get 148 each. At width 600, free is 184, the cap is -16 and the third share of 61 stands:
// the result column never gets less than its third.
void TaskExplorer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int free = event->size().width() - (kOperationWidth + 2 * kTimeWidth);
    int result = free / 3;
    if (_kind == Queued) {
        // A running task's bar with its speed and time left beside it: the time left is what
        // a user looks for first, so the column keeps room for both while the paths can
        // still show something, and the paths give way.
        constexpr int kBarAndMargins = 64 + 8 + 16;
        constexpr int kMinPath = 100;
        const QString widest =
            QStringLiteral("999.99 MB/s, ") +
            uiText(QStringLiteral("LB_TimeLeft")).arg(QStringLiteral("00:00:00"));
        const int wanted = kBarAndMargins + _table->fontMetrics().horizontalAdvance(widest);
        result = std::max(result, std::min(wanted, free - 2 * kMinPath));
    }
    // Integer halves can leave a pixel unused; a width below zero when the widget is narrow is
    // clamped to zero.
    const int path = (free - result) / 2;
    _table->horizontalHeader()->resizeSection(LocalColumn, std::max(path, 0));
    _table->horizontalHeader()->resizeSection(RemoteColumn, std::max(path, 0));
    _table->horizontalHeader()->resizeSection(ResultColumn, std::max(result, 0));
}
