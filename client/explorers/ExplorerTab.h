#pragma once

#include <QString>
#include <QWidget>

#include "shell/ServerSetting.h"

class FileExplorer;
class MyTableView;
class QAction;
class QMenu;
class QTabWidget;
class TaskExplorer;
struct TaskInfo;

// One open connection, shown as one tab of the main window: the remote file explorer above the
// session's log, queued tasks and finished tasks. Identified by its session name ("Connecting"
// while the logon runs, held by the remote explorer) and keeping the server it was opened
// with. GUI thread only; the main window hands it the session's results.
class ExplorerTab : public QWidget {
    Q_OBJECT

  public:
    ExplorerTab(const ServerSetting& server, const QString& sessionName, QWidget* parent = nullptr);

    QString sessionName() const;
    void setSessionName(const QString& name);
    const ServerSetting& serverSetting() const { return _server; }

    // Lists the current folder again (through Controller::listDir).
    void refresh();
    // Shows a listing of curPath (the engine's listing text).
    void showListing(const QString& curPath, const QString& entries);
    // A listing failed; true when the tab handled it (a link to a file is downloaded).
    bool listingFailed(const QString& curPath);
    void showLoading();
    void hideLoading();

    // Forwarded from the main window's tool bar.
    void uploadFile();
    void uploadDir();
    void download();

    // The status texts of updateFileEntryCount's numbers, in the plural form the number takes:
    // "1 item" / "2 items", "1 item selected" / "3 items selected".
    static QString entryCountText(int count);
    static QString selectedCountText(int count);

    // The message for a folder that could not be opened or listed, from the engine's error
    // text: in plain words when it holds the server's reply (which is kept, in brackets, for
    // the details), else the engine's description without its module prefix.
    static QString folderErrorText(const QString& path, const QString& engineError);

    // Whether a finished task changed what the remote explorer shows at currentPath: an upload
    // or deletion that succeeded in exactly that folder.
    static bool touchesFolder(const TaskInfo& ti, const QString& currentPath);

    FileExplorer* remoteExplorer() const { return _remote; }
    TaskExplorer* queuedTasks() const { return _queued; }
    TaskExplorer* finishedTasks() const { return _finished; }
    MyTableView* logView() const { return _log; }
    QTabWidget* bottomTabs() const { return _bottomTabs; }

  public slots:
    // Passes a task update to the task lists and refreshes the listing when it should.
    void taskUpdateEvent(const TaskInfo& ti);
    // Appends a batch of log lines to the log view, commands and replies in their colours.
    void logEvent(const QString& msg);
    void fileExplorerFileItemSelected();
    void fileExplorerUpdateFileEntryCount(int totalFileEntries, int selectedFileEntries);
    void fileExplorerRefreshingDir();
    void logContextMenuRequested(const QPoint& pos);
    // Puts the whole log on the clipboard (and the selection buffer where there is one).
    void copyLogs();
    void clearLogs();

  signals:
    void fileItemSelected();
    void updateFileEntryCount(int totalFileEntries, int selectedFileEntries);
    void refreshingDir(QString sessionName);

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void retranslateUi();

    ServerSetting _server;
    FileExplorer* _remote;
    QTabWidget* _bottomTabs;
    TaskExplorer* _finished;
    TaskExplorer* _queued;
    MyTableView* _log;
    QMenu* _logMenu;
    QAction* _clearAction;
    QAction* _copyAction;
};
