/*
 * Builds one connection's tab and routes the session's results into it. The constructor wires the
 * remote FileExplorer's signals to slots that re-emit them, with refreshingDir adding the session
 * name. It also sets up a one-column, read-only log table with a copy and clear menu, and stacks
 * the explorer above bottom tabs holding the log, queued tasks and finished tasks. Most public
 * methods forward to the FileExplorer. A task update goes first to the queued list, then, once
 * finished, to the finished list, and may refresh the listing. The static helpers turn counts and
 * engine errors into translated text through uiText.
 */
#include "explorers/ExplorerTab.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QLocale>
#include <QMenu>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSplitter>
#include <QTabWidget>

#include "explorers/Colours.h"
#include "explorers/FileExplorer.h"
#include "explorers/MyTableView.h"
#include "explorers/TaskExplorer.h"
#include "shell/TaskInfo.h"
#include "shell/Translator.h"

ExplorerTab::ExplorerTab(const ServerSetting& server, const QString& sessionName, QWidget* parent)
    : QWidget(parent),
      _server(server),
      _remote(new FileExplorer(this)),
      _bottomTabs(new QTabWidget(this)),
      _finished(new TaskExplorer(this, TaskExplorer::Finished)),
      _queued(new TaskExplorer(this, TaskExplorer::Queued)),
      _log(new MyTableView(this)),
      _logMenu(new QMenu(this)),
      _clearAction(new QAction(QIcon(QStringLiteral(":/icons/resources/icons/ctx_clear.png")),
                               QString(), this)),
      _copyAction(new QAction(QIcon(QStringLiteral(":/icons/resources/icons/ctx_copy.png")),
                              QString(), this)) {
    _remote->setServerSetting(server);
    // The session name is stored only in the remote explorer; sessionName() reads it back from
    // there.
    _remote->setSessionName(sessionName);
    connect(_remote, &FileExplorer::refreshingDir, this, &ExplorerTab::fileExplorerRefreshingDir);
    connect(_remote, &FileExplorer::fileItemSelected, this,
            &ExplorerTab::fileExplorerFileItemSelected);
    connect(_remote, &FileExplorer::updateFileEntryCount, this,
            &ExplorerTab::fileExplorerUpdateFileEntryCount);

    _log->setFrameShape(QFrame::NoFrame);
    _log->horizontalHeader()->hide();
    _log->verticalHeader()->hide();
    _log->setShowGrid(false);
    _log->setColumnCount(1);
    _log->setColumnType(0, MyTableViewCellType::Text);
    _log->horizontalHeader()->setStretchLastSection(true);
    // One line of the header font's spacing per row keeps log rows as tight as lines of text.
    _log->verticalHeader()->setDefaultSectionSize(
        QFontMetrics(_log->verticalHeader()->font()).lineSpacing());
    _log->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _log->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(_log, &QWidget::customContextMenuRequested, this,
            &ExplorerTab::logContextMenuRequested);
    _logMenu->addAction(_copyAction);
    _logMenu->addAction(_clearAction);
    connect(_copyAction, &QAction::triggered, this, &ExplorerTab::copyLogs);
    connect(_clearAction, &QAction::triggered, this, &ExplorerTab::clearLogs);

    _bottomTabs->setTabPosition(QTabWidget::South);
    // Tabs start with empty titles; retranslateUi fills them by indexOf and runs again on every
    // LanguageChange.
    _bottomTabs->addTab(_log, QString());
    _bottomTabs->addTab(_queued, QString());
    _bottomTabs->addTab(_finished, QString());
    retranslateUi();

    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(_remote);
    splitter->addWidget(_bottomTabs);
    // Stretch 3 against 0 gives all extra height to the explorer when the tab grows.
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 0);
    auto* layout = new QGridLayout(this);
    layout->addWidget(splitter, 0, 0);
}

void ExplorerTab::retranslateUi() {
    _clearAction->setText(uiText(QStringLiteral("ME_Clear")));
    _copyAction->setText(uiText(QStringLiteral("ME_Copy")));
    _bottomTabs->setTabText(_bottomTabs->indexOf(_log), uiText(QStringLiteral("LB_Logs")));
    _bottomTabs->setTabText(_bottomTabs->indexOf(_queued),
                            uiText(QStringLiteral("LB_QueuedTasks")));
    _bottomTabs->setTabText(_bottomTabs->indexOf(_finished),
                            uiText(QStringLiteral("LB_FinishedTasks")));
}

void ExplorerTab::changeEvent(QEvent* event) {
    // The base handler runs first for every change; texts are reset only for LanguageChange.
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslateUi();
}

QString ExplorerTab::sessionName() const {
    return _remote->sessionName();
}

void ExplorerTab::setSessionName(const QString& name) {
    _remote->setSessionName(name);
}

void ExplorerTab::refresh() {
    _remote->refresh();
}

void ExplorerTab::showListing(const QString& curPath, const QString& entries) {
    _remote->showListing(curPath, entries);
}

bool ExplorerTab::listingFailed(const QString& curPath) {
    return _remote->listingFailed(curPath);
}

void ExplorerTab::showLoading() {
    _remote->showLoading();
}

void ExplorerTab::hideLoading() {
    _remote->hideLoading();
}

void ExplorerTab::uploadFile() {
    _remote->uploadFile();
}

void ExplorerTab::uploadDir() {
    _remote->uploadDir();
}

void ExplorerTab::download() {
    _remote->download();
}

void ExplorerTab::logEvent(const QString& msg) {
    // Empty pieces are dropped, so "a\n\nb\n" adds two rows; a "\r" before "\n" stays in its line.
    const QStringList lines = msg.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return;
    // Follow new lines only when the user was already at the bottom.
    QScrollBar* bar = _log->verticalScrollBar();
    // Taken before rows are added, since adding them raises the scroll bar's maximum.
    const bool atBottom = bar->value() == bar->maximum();
    // Colours come from the palette at each call, so a palette change affects only later lines.
    const QColor command = colours::command(palette());
    const QColor response = colours::response(palette());
    const int first = _log->rowCount();
    _log->beginUpdate();
    // The row count grows once for the whole batch, and the rows are filled between beginUpdate
    // and endUpdate.
    _log->setRowCount(first + static_cast<int>(lines.size()));
    for (int k = 0; k < lines.size(); ++k) {
        const QString& line = lines[k];
        _log->setItemValue(first + k, 0, line);
        // A line holding both markers takes the command colour; lines with neither keep the
        // default.
        if (line.contains(QLatin1String("Command: ")))
            _log->setItemForeground(first + k, 0, command);
        else if (line.contains(QLatin1String("Response: ")))
            _log->setItemForeground(first + k, 0, response);
    }
    _log->endUpdate();
    if (atBottom)
        _log->scrollToBottom();
}

void ExplorerTab::copyLogs() {
    const QString text = _log->copyAllText(QString());
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setText(text, QClipboard::Clipboard);
    // The selection buffer exists only on platforms that report it, such as X11.
    if (clipboard->supportsSelection())
        clipboard->setText(text, QClipboard::Selection);
}

void ExplorerTab::clearLogs() {
    _log->setRowCount(0);
}

void ExplorerTab::logContextMenuRequested(const QPoint& pos) {
    // pos arrives in viewport coordinates, so it is mapped from the viewport and not from the
    // table.
    _logMenu->popup(_log->viewport()->mapToGlobal(pos));
}

void ExplorerTab::fileExplorerFileItemSelected() {
    emit fileItemSelected();
}

void ExplorerTab::fileExplorerUpdateFileEntryCount(int totalFileEntries, int selectedFileEntries) {
    emit updateFileEntryCount(totalFileEntries, selectedFileEntries);
}

void ExplorerTab::fileExplorerRefreshingDir() {
    emit refreshingDir(sessionName());
}

QString ExplorerTab::entryCountText(int count) {
    // English has one singular; Chinese has no plural, its two texts are the same.
    return uiText(count == 1 ? QStringLiteral("LB_ItemCountOne") : QStringLiteral("LB_ItemCount"))
        .arg(QLocale().toString(count));
}

QString ExplorerTab::selectedCountText(int count) {
    return uiText(count == 1 ? QStringLiteral("LB_SelectedCountOne")
                             : QStringLiteral("LB_SelectedCount"))
        .arg(QLocale().toString(count));
}

QString ExplorerTab::folderErrorText(const QString& path, const QString& engineError) {
    // The engine quotes the server's reply after its own description; the reply's code is
    // what decides, its text may be in any language the server speaks.
    static const QRegularExpression quotedReply(QStringLiteral("'([1-5][0-9][0-9])((?:[ -].*)?)'"),
                                                QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch reply = quotedReply.match(engineError);
    if (!reply.hasMatch()) {
        // No reply: the connection or the engine failed. Its words stay, without the module
        // that raised it ("ftp: ", "tls: ").
        static const QRegularExpression modulePrefix(QStringLiteral("^(?:[a-z]+: )+"));
        QString reason = engineError.trimmed();
        reason.remove(modulePrefix);
        return uiText(QStringLiteral("LB_FolderOpenFailed")).arg(path, reason);
    }
    const int code = reply.captured(1).toInt();
    const struct {
        int code;  // a whole code, or the first digit times 100 for the rest of its class
        const char* key;
    } reasons[] = {
        {550, "LB_ReplyUnavailable"}, {530, "LB_ReplyNotLoggedIn"}, {421, "LB_ReplyClosing"},
        {400, "LB_ReplyTryLater"},    {500, "LB_ReplyRefused"},
    };
    QString reason;
    // Entries are tried in order, each matching its exact code or its class: 550 matches itself,
    // 551 falls to 500, 425 to 400 and 226 to none.
    for (const auto& r : reasons) {
        if (r.code == code || r.code == code / 100 * 100) {
            reason = uiText(QLatin1String(r.key));
            break;
        }
    }
    // Codes 1xx to 3xx match no entry.
    if (reason.isEmpty())  // a positive reply where a failure was not expected
        reason = uiText(QStringLiteral("LB_ReplyUnexpected"));
    // A reply of several lines reads as one in a message.
    const QString serverReply =
        reply.captured(0)
            .mid(1, reply.capturedLength(0) - 2)
            .split(QRegularExpression(QStringLiteral("[\\r\\n]+")), Qt::SkipEmptyParts)
            .join(QLatin1Char(' '));
    return uiText(QStringLiteral("LB_FolderOpenFailedReply")).arg(path, reason, serverReply);
}

bool ExplorerTab::touchesFolder(const TaskInfo& ti, const QString& currentPath) {
    // Tasks for which downloads() or active() is true, or that carry an error, never count.
    if (ti.downloads() || ti.active() || !ti.error.isEmpty())
        return false;
    QString p = ti.remotePath;
    p.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const bool folderTask =
        ti.type == TaskKind::UploadFolder ||
        (ti.type == TaskKind::Delete && ti.remotePath.endsWith(QLatin1Char('/')));
    // Only the unconverted path ending in '/' marks a deletion as a folder; size > 1 keeps a lone
    // "/" intact.
    if (folderTask && p.endsWith(QLatin1Char('/')) && p.size() > 1)
        p.chop(1);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    // Examples: "/pub/a.txt" gives "/pub", an UploadFolder "/pub/dir/" gives "/pub", and "/a.txt"
    // gives "/"; a path without a slash is compared whole.
    if (slash >= 0) {
        p.truncate(slash);
        if (p.isEmpty())
            p = QStringLiteral("/");
    }
    return p == currentPath;
}

void ExplorerTab::taskUpdateEvent(const TaskInfo& ti) {
    // Asked before the queued list forgets the task with its last update.
    const bool cancelled = _queued->cancelRequested(ti.taskId);
    // The queued list receives every update, finished or not.
    _queued->update(ti);
    if (!ti.finished())
        return;
    // The cancel flag taken before the queued update travels with the finished task.
    _finished->update(ti, cancelled);
    // A refresh is asked only when the task's parent folder is the one currently shown.
    if (touchesFolder(ti, _remote->currentPath()))
        _remote->refresh();
}
