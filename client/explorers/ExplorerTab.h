#pragma once

#include <QString>
#include <QWidget>

#include "shell/ServerSetting.h"

class QPlainTextEdit;
struct TaskInfo;

// One open connection, shown as one tab of the main window: identified by its session name
// ("Connecting" while the logon runs) and keeping the server it was opened with.
class ExplorerTab : public QWidget {
    Q_OBJECT

  public:
    ExplorerTab(const ServerSetting& server, const QString& sessionName, QWidget* parent = nullptr);

    QString sessionName() const { return _sessionName; }
    void setSessionName(const QString& name) { _sessionName = name; }
    const ServerSetting& serverSetting() const { return _server; }

    // Lists the current folder again (through Controller::listDir).
    void refresh();
    // Shows a listing of curPath (the engine's listing text).
    void showListing(const QString& curPath, const QString& entries);
    void showLoading();
    void hideLoading();

    // Forwarded from the main window's tool bar.
    void uploadFile();
    void uploadDir();
    void download();

  public slots:
    // Passes a task update to the task lists.
    void taskUpdateEvent(const TaskInfo& ti);
    // Appends a batch of log lines (each ending with a line feed) to the log view.
    void logEvent(const QString& msg);

  signals:
    void fileItemSelected();
    void updateFileEntryCount(int totalFileEntries, int selectedFileEntries);
    void refreshingDir(QString sessionName);

  private:
    ServerSetting _server;
    QString _sessionName;
    QString _currentPath = QStringLiteral("/");
    QPlainTextEdit* _log;
};
