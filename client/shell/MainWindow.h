#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <QString>

#include "shell/Setting.h"
#include "shell/TaskInfo.h"

class ExplorerTab;
class MySystemTray;
class QAction;
class QLabel;
class QMenu;
class QRect;
class QTabWidget;
class QToolBar;
class QToolButton;

// The program's only top-level window: the tool bar, one tab per open connection, the status
// bar with the transfer speeds and the tray icon. Constructing it creates the Controller and
// loads the settings and the language; when that fails it shows an error and ends the process.
class MainWindow : public QMainWindow {
    Q_OBJECT

  public:
    explicit MainWindow(QWidget* parent = nullptr);

    // Half of the available screen area, rounded to whole pixels.
    static QSize startSize(const QRect& availableGeometry);
    // "Server n" for the smallest n >= 1 that is none of the taken names.
    static QString proposeServerName(const QStringList& takenNames);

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
    void logonEvent(QString name, QString errMsg);
    void listDirEvent(QString name, QString curPath, QString entries, QString errMsg);
    void refreshingDirEvent(QString name);
    void aboutToQuit();
    void connectMenuWillShow();
    void settingChanged(const Setting& setting);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void loadConfiguration();
    void createToolBar();
    void createStatusBar();
    void placeHint();
    void showNotAvailableYet();
    int tabIndexOfSession(const QString& sessionName) const;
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
};
