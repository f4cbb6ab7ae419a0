#include "explorers/TaskExplorer.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QFont>
#include <QHeaderView>
#include <QMenu>
#include <QPointer>
#include <QResizeEvent>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "explorers/Colours.h"
#include "explorers/FileEntry.h"
#include "explorers/MyTableView.h"
#include "shell/Controller.h"
#include "shell/MessageBoxes.h"
#include "shell/MyException.h"
#include "shell/PlatformShell.h"
#include "shell/Translator.h"

namespace {

constexpr int kOperationWidth = 96;
constexpr int kTimeWidth = 160;
constexpr int64_t kShowUnchangedAfterMs = 1000;

QIcon icon(const char* name) {
    return QIcon(QStringLiteral(":/icons/resources/icons/%1.png").arg(QLatin1String(name)));
}

// Index into the table's icon list for a task type: download, upload, delete.
int operationIcon(const TaskInfo& ti) {
    if (ti.downloads())
        return 0;
    if (ti.uploads())
        return 1;
    if (ti.type == RAVLIN_TASK_TYPE_DELETE)
        return 2;
    return -1;
}

}  // namespace

QString TaskExplorer::speedText(const TaskInfo& ti) {
    const int64_t speed = ti.downloads() ? ti.downloadSpeed : ti.uploads() ? ti.uploadSpeed : 0;
    if (speed <= 0 || !ti.active())
        return {};
    return formatFileSize(static_cast<uint64_t>(speed), 1, 2) + QStringLiteral("/s");
}

int64_t TaskExplorer::remainingMs(const TaskInfo& ti) {
    // The engine reports no byte counts, so the rest is estimated from the pace so far: the
    // time spent on the percentage done, stretched over what is left.
    const int64_t elapsed = ti.endTime - ti.startTime;
    if (!ti.active() || ti.percent <= 0 || ti.percent >= 100 || ti.startTime <= 0 || elapsed <= 0)
        return -1;
    return elapsed * (100 - ti.percent) / ti.percent;
}

QString TaskExplorer::durationText(int64_t ms) {
    const int64_t seconds = (ms + 999) / 1000;
    const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QLatin1Char('0'))
            .arg(s, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

QString TaskExplorer::progressDetail(const TaskInfo& ti) {
    QStringList parts;
    const QString speed = speedText(ti);
    if (!speed.isEmpty())
        parts << speed;
    const int64_t remaining = remainingMs(ti);
    if (remaining >= 0)
        parts << uiText(QStringLiteral("LB_TimeLeft")).arg(durationText(remaining));
    return parts.join(QStringLiteral(", "));
}

TaskExplorer::TaskExplorer(QWidget* parent, Kind kind)
    : QWidget(parent), _table(new MyTableView(this)), _contextMenu(new QMenu(this)), _kind(kind) {
    _showInExplorerAction = new QAction(icon("ctx_open"), QString(), this);
    _removeAllAction = new QAction(icon("ctx_delete"), QString(), this);
    _removeAction = new QAction(icon("ctx_delete"), QString(), this);
    connect(_showInExplorerAction, &QAction::triggered, this, &TaskExplorer::openInExplorer);
    connect(_removeAllAction, &QAction::triggered, this, &TaskExplorer::removeAll);
    connect(_removeAction, &QAction::triggered, this, &TaskExplorer::remove);

    _table->setColumnCount(ColumnCount);
    _table->setColumnType(OperationColumn, MyTableViewCellType::IconIndex);
    _table->setColumnType(
        ResultColumn, kind == Queued ? MyTableViewCellType::Progress : MyTableViewCellType::Text);
    retranslateUi();
    _table->setIconList({icon("downArrow").pixmap(16, 16), icon("upArrow").pixmap(16, 16),
                         icon("delete").pixmap(16, 16)});
    QFont bold = _table->horizontalHeader()->font();
    bold.setWeight(QFont::Bold);
    _table->horizontalHeader()->setFont(bold);
    _table->horizontalHeader()->setHighlightSections(false);
    _table->verticalHeader()->hide();
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setShowGrid(false);
    _table->setFrameShape(QFrame::NoFrame);
    _table->setContextMenuPolicy(Qt::CustomContextMenu);
    _table->horizontalHeader()->resizeSection(OperationColumn, kOperationWidth);
    _table->horizontalHeader()->resizeSection(StartColumn, kTimeWidth);
    _table->horizontalHeader()->resizeSection(TimeUsedColumn, kTimeWidth);
    connect(_table, &QWidget::customContextMenuRequested, this,
            &TaskExplorer::customContextMenuRequested);

    auto* del = new QShortcut(QKeySequence::Delete, this);
    del->setContext(Qt::WidgetWithChildrenShortcut);
    connect(del, &QShortcut::activated, this, &TaskExplorer::remove);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_table);
}

QString TaskExplorer::timeUsedText(int64_t elapsedMs) {
    if (elapsedMs <= 1000)
        return QStringLiteral("%1 ms").arg(elapsedMs);
    return QStringLiteral("%1 s").arg(elapsedMs / 1000);
}

QString TaskExplorer::nativeLocalPath(const QString& localPath) {
    return QDir::toNativeSeparators(localPath);
}

int TaskExplorer::rowOf(const QString& taskId) const {
    return _rowOfId.value(taskId, -1);
}

void TaskExplorer::removeRowAt(int row) {
    _rowOfId.remove(_rowIds[row]);
    _rowIds.removeAt(row);
    for (int i = row; i < _rowIds.size(); ++i)
        _rowOfId[_rowIds[i]] = i;
    _table->removeRow(row);
}

void TaskExplorer::update(const TaskInfo& ti, bool cancelledByUser) {
    if (_kind == Queued) {
        if (ti.finished()) {
            _lastShown.remove(ti.taskId);
            _cancelRequested.remove(ti.taskId);
        } else {
            auto it = _lastShown.find(ti.taskId);
            if (it != _lastShown.end() && ti.active() && it->percent == ti.percent &&
                ti.endTime - it->time < kShowUnchangedAfterMs)
                return;
            _lastShown.insert(ti.taskId, {ti.percent, ti.endTime});
        }
    }
    _sessionName = ti.sessionName;
    // A new row at the end is followed only by a user who was already looking at the end.
    const bool atBottom = _kind == Finished && _table->scrolledToBottom();
    bool added = false;
    _table->beginUpdate();
    int row = rowOf(ti.taskId);
    if (row >= 0 && _kind == Queued && ti.finished()) {
        removeRowAt(row);
        _table->endUpdate();
        return;
    }
    if (row < 0) {
        if (_kind == Queued && ti.finished()) {
            _table->endUpdate();
            return;
        }
        row = static_cast<int>(_rowIds.size());
        _rowIds.append(ti.taskId);
        _rowOfId.insert(ti.taskId, row);
        _table->setRowCount(row + 1);
        added = true;
        const int iconIndex = operationIcon(ti);
        if (iconIndex >= 0)
            _table->setItemValue(row, OperationColumn, iconIndex);
        _table->setItemValue(row, LocalColumn, ti.localPath);
        _table->setItemValue(row, RemoteColumn, ti.remotePath);
        _table->setItemValue(row, StartColumn,
                             QDateTime::fromMSecsSinceEpoch(ti.startTime)
                                 .toString(QStringLiteral("yyyy/MM/dd hh:mm:ss")));
    }
    _table->setItemValue(row, TimeUsedColumn, timeUsedText(ti.endTime - ti.startTime));
    if (_kind == Queued) {
        _table->setItemValue(row, ResultColumn, ti.percent);
        _table->setItemDetail(row, ResultColumn, progressDetail(ti));
    } else if (cancelledByUser && !ti.error.isEmpty()) {
        // What the user asked for is no failure, whatever abort text the engine ended it with.
        _table->setItemValue(row, ResultColumn, uiText(QStringLiteral("LB_Cancelled")));
        _table->setItemForeground(row, ResultColumn, QColor());
    } else if (ti.error.isEmpty() && ti.finished()) {
        _table->setItemValue(row, ResultColumn, uiText(QStringLiteral("LB_TaskFinished")));
        _table->setItemForeground(row, ResultColumn, QColor());
    } else {
        _table->setItemValue(row, ResultColumn, ti.statusText());
        _table->setItemForeground(row, ResultColumn,
                                  ti.error.isEmpty() ? QColor() : colours::error(palette()));
    }
    _table->endUpdate();
    if (added && atBottom) {
        _table->scrollToBottom();
        // Once more when the layout has settled: the new row may bring in a scroll bar, which
        // takes height from the rows shown.
        QTimer::singleShot(0, _table, &QAbstractItemView::scrollToBottom);
    }
}

bool TaskExplorer::cancelRequested(const QString& taskId) const {
    return _cancelRequested.contains(taskId);
}

void TaskExplorer::customContextMenuRequested(const QPoint& pos) {
    _contextMenu->clear();
    if (_table->indexAt(pos).isValid())
        _contextMenu->addActions({_showInExplorerAction, _removeAllAction, _removeAction});
    else
        _contextMenu->addAction(_removeAllAction);
    _contextMenu->popup(_table->viewport()->mapToGlobal(pos));
}

void TaskExplorer::openInExplorer() {
    const int row = _table->selectedRow();
    if (row < 0)
        return;
    const QString path = nativeLocalPath(_table->itemValue(row, LocalColumn).toString());
    // The answer may come later, from the event loop: the explorer may be gone by then.
    QPointer<TaskExplorer> self(this);
    platform::showInFileManager(path, [self, path] {
        if (self)
            showErrorMessage(self, uiText(QStringLiteral("LB_NoFileManager")).arg(path));
    });
}

void TaskExplorer::remove() {
    const int row = _table->selectedRow();
    if (row < 0 || row >= _rowIds.size())
        return;
    const QString id = _rowIds[row];
    try {
        if (_kind == Finished) {
            // The record leaves the table even when the engine cannot forget it.
            _table->beginUpdate();
            removeRowAt(row);
            _table->endUpdate();
            Controller::instance()->removeFinishedTask(_sessionName, id);
        } else {
            // The row goes when the engine reports the task finished.
            _cancelRequested.insert(id);
            Controller::instance()->cancelTask(_sessionName, id);
        }
    } catch (const MyException& e) {
        showErrorMessage(this, uiText(QStringLiteral("LB_RemoveTaskFailed")) +
                                   QStringLiteral(": ") + e.errorText);
    }
}

void TaskExplorer::removeAll() {
    if (_table->rowCount() == 0)
        return;
    try {
        if (_kind == Finished) {
            _table->setRowCount(0);
            _rowIds.clear();
            _rowOfId.clear();
            Controller::instance()->removeFinishedTask(_sessionName, QStringLiteral("*"));
        } else {
            for (const QString& id : std::as_const(_rowIds))
                _cancelRequested.insert(id);
            Controller::instance()->cancelTask(_sessionName, QStringLiteral("*"));
        }
    } catch (const MyException& e) {
        showErrorMessage(this, uiText(QStringLiteral("LB_RemoveTaskFailed")) +
                                   QStringLiteral(": ") + e.errorText);
    }
}

void TaskExplorer::retranslateUi() {
    const bool queued = _kind == Queued;
    _showInExplorerAction->setText(uiText(QStringLiteral("ME_ShowInExplorer")));
    _removeAllAction->setText(
        uiText(queued ? QStringLiteral("ME_CancelAll") : QStringLiteral("ME_RemoveAll")));
    _removeAction->setText(
        uiText(queued ? QStringLiteral("ME_Cancel") : QStringLiteral("ME_Remove")));
    _table->setHeaderLabels(
        {uiText(QStringLiteral("COL_Operation")), uiText(QStringLiteral("COL_LocalFile")),
         uiText(QStringLiteral("COL_RemoteFile")), uiText(QStringLiteral("COL_StartTime")),
         uiText(QStringLiteral("COL_TimeUsed")),
         uiText(queued ? QStringLiteral("COL_Progress") : QStringLiteral("COL_Result"))});
}

void TaskExplorer::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
}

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
    const int path = (free - result) / 2;
    _table->horizontalHeader()->resizeSection(LocalColumn, std::max(path, 0));
    _table->horizontalHeader()->resizeSection(RemoteColumn, std::max(path, 0));
    _table->horizontalHeader()->resizeSection(ResultColumn, std::max(result, 0));
}
