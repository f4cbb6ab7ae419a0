#pragma once

#include <QHash>
#include <QList>
#include <QMainWindow>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QString>

#include "shell/Setting.h"
#include "shell/TaskInfo.h"
#include "shell/TransferJournal.h"

class ConnectionFlow;
class DesktopNotifier;
class ExplorerTab;
class MyException;
class MySystemTray;
class ReconnectDialog;
class SleepInhibitor;
class QAction;
class QLabel;
class QMenu;
class QRect;
class QTabWidget;
class QTimer;
class QToolBar;
class QToolButton;

// The program's only top-level window: the tool bar, one tab per open connection, the status
// bar with the transfer speeds and the tray icon. Constructing it creates the Controller and
// loads the settings and the language; when that fails it shows an error and ends the process.
class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Two thirds of the available screen area, rounded to whole pixels.
    static QSize startSize(const QRect& availableGeometry);
    // Whether an open connection to open must restart to use saved, the same server's entry
    // as the settings now hold it: anything its session or tab took from the entry changed
    // (remembered answers to prompts are not such a change).
    static bool connectionNeedsRestart(const ServerSetting& open, const ServerSetting& saved);
    // The file keeping the window's size, position and splitter, beside the settings file.
    static QString windowStateFilePath();
    // Puts the window where it was when it last closed, or at startSize on that screen.
    void restoreWindowState();
    void saveWindowState();
    // "Server n" for the smallest n >= 1 that is none of the taken names.
    static QString proposeServerName(const QStringList& takenNames);

    // Opens a connection to the saved server name: the plain-FTP warning, the already-open
    // choice, a new tab and the logon (openConnection does this for its menu entry).
    void openServer(const QString& name);
    // The start-up answer to a settings file that cannot be loaded: asks the user, and for
    // "start with empty settings" moves the file aside and loads the defaults. Returns false
    // when the program must end (the user chose Quit or the file could not be moved).
    static bool recoverFromBrokenSettings(const MyException& error);

    // Once, after the window shows: opens the journal of unfinished transfers and, when an
    // earlier run left some, asks whether to resume them, discard them or decide later.
    // Resume opens a tab per server through the connection flow and queues each transfer
    // again there, continuing what is there. The environment variable
    // TARNWICK_TEST_UNFINISHED_ANSWER (resume, discard or later) answers for tests.
    void offerUnfinishedTransfers();

    void closeTab(int index);
    void startTabLoading(int index);
    void stopTabLoading(int index);
    void retranslateUi();

  public slots:
    void openConnection();
    void connectionCloseRequested(int idx);
    void addNewConnection();
    void manageConnections();
    void settings();
    void uploadFile();
    void uploadDir();
    void download();
    void fileItemSelected();
    void updateFileEntryCount(int totalFileEntries, int selectedFileEntries);
    void about();
    void refreshDirEvent(QString name);
    void taskUpdateEvent(const TaskInfo& ti);
    void logEvent(QString sessName, QString msg);
    void speedEvent(QString download, QString upload);
    void reconnectEvent(QString sessName, QString host, int port, int curRetryCount,
                        int maxRetryCount, int retryInterval, bool reconnected);
    void listDirEvent(QString name, QString curPath, QString entries, QString errMsg);
    void refreshingDirEvent(QString name);
    void aboutToQuit();
    void connectMenuWillShow();
    void settingChanged(const Setting& setting);
    // Another start of the program asked for this window.
    void raiseWindow();
    // Follows every task of every session: while any runs the system is kept from sleeping,
    // and while the window is in the background a connection whose queue ran empty, or whose
    // task failed, says so in a desktop notification.
    void trackTransfer(const TaskInfo& ti);
    // Raises the window at the tab of sessionName (a notification was clicked).
    void showSessionTab(const QString& sessionName);

  protected:
    void changeEvent(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  public:
    SleepInhibitor* sleepInhibitor() const { return _inhibitor; }
    DesktopNotifier* notifier() const { return _notifier; }

  private:
    // Creates the sleep inhibitor and the notifier and feeds them the task updates.
    void setUpDesktopServices();
    void updateSleepInhibitor();
    // The engine idle while tasks are still counted as running (their last reports were
    // lost with a closed session): the count starts again from nothing.
    void checkTransfersIdle();
    void loadConfiguration();
    void createToolBar();
    void createStatusBar();
    void placeHint();
    void updateMinimumSize();
    void rememberSplitter(ExplorerTab* tab);
    void runSettingsDialog(bool serversOnly);
    // What the connection flow tells about a tab's logon.
    void tabConnected(ExplorerTab* tab, const QString& sessionName);
    void tabFailed(ExplorerTab* tab, const QString& errorText);
    void tabLoggingOnAgain(ExplorerTab* tab);
    int tabIndexOfSession(const QString& sessionName) const;
    // The unfinished transfers the user chose to resume: a tab per server, and the transfers
    // queued there once it is logged on (or kept for later when it fails).
    void resumeTransfers(const QList<JournalRecord>& records);
    void resumeInTab(ExplorerTab* tab, const QString& sessionName);
    void resumeFailed(ExplorerTab* tab, const QString& errorText);
    ExplorerTab* tabAt(int index) const;

    QToolBar* _toolBar = nullptr;
    QToolButton* _connectButton = nullptr;
    QMenu* _connectMenu = nullptr;
    QToolButton* _uploadButton = nullptr;
    QMenu* _uploadMenu = nullptr;
    QAction* _uploadFileAction = nullptr;
    QAction* _uploadFolderAction = nullptr;
    QAction* _downloadAction = nullptr;
    QAction* _settingsAction = nullptr;
    QAction* _aboutAction = nullptr;
    QAction* _quitAction = nullptr;
    QTabWidget* _tabs = nullptr;
    QPixmap _uploadActivePixmap;
    QPixmap _uploadInactivePixmap;
    QPixmap _downloadActivePixmap;
    QPixmap _downloadInactivePixmap;
    QLabel* _downloadArrow = nullptr;
    QLabel* _downloadSpeed = nullptr;
    QLabel* _uploadArrow = nullptr;
    QLabel* _uploadSpeed = nullptr;
    QLabel* _connectionState = nullptr;
    QLabel* _fileCount = nullptr;
    QLabel* _hint = nullptr;
    MySystemTray* _tray = nullptr;
    ReconnectDialog* _reconnectDialog = nullptr;
    QByteArray _splitterState;        // of the tabs' file and task areas, shared by all tabs
    QString _reconnectSession;        // the session the reconnect dialog speaks about
    ConnectionFlow* _flow = nullptr;  // logs the tabs on and asks the questions on the way
    int _fileSizeFormat = -1;         // as the open tabs' listings show sizes
    int _fileSizePrecision = -1;
    int _shownEntryCount = -1;  // the counts the status bar shows, -1 when none
    int _shownSelectedCount = 0;
    // The tasks of each session's queue since it was last empty.
    struct QueueActivity {
        QSet<QString> running;  // task ids
        int done = 0;
        int failed = 0;
    };
    QHash<QString, QueueActivity> _queues;
    SleepInhibitor* _inhibitor = nullptr;
    DesktopNotifier* _notifier = nullptr;
    QTimer* _idleCheck = nullptr;
    bool _idleOnce = false;  // the last idle check found the engine idle
    bool _unfinishedOffered = false;
    struct PendingResume {
        QPointer<ExplorerTab> tab;
        QString server;
        QList<JournalRecord> records;
    };
    QList<PendingResume> _resuming;  // tabs logging on to resume transfers
};
