/*
 * The main window keeps a left tool bar, a tab widget of ExplorerTabs (one per connection), a
 * status bar with counts and speeds, and a hint shown while no tab is open. The controller's
 * events arrive queued and are routed to tabs by session name. A ConnectionFlow logs each tab on
 * and answers through connected, failed and loggingOnAgain; a tab that is still logging on carries
 * the placeholder name kConnecting. The window also applies changed settings and languages, saves
 * its geometry and splitter, offers the transfers a journal kept from the previous run, and drives
 * the sleep inhibitor and desktop notifications from task reports.
 */
#include "shell/MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMovie>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSplitter>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "dialogs/AboutDialog.h"
#include "dialogs/BrokenSettingsBox.h"
#include "dialogs/EditConnctionDialog.h"
#include "dialogs/FtpConfigWidget.h"
#include "dialogs/MySystemTray.h"
#include "dialogs/RadioButtonDialog.h"
#include "dialogs/ReconnectDialog.h"
#include "dialogs/SettingsDialog.h"
#include "dialogs/UnfinishedTransfersDialog.h"
#include "explorers/ExplorerTab.h"
#include "shell/ConnectionFlow.h"
#include "shell/Controller.h"
#include "shell/DesktopNotifier.h"
#include "shell/FailureCause.h"
#include "shell/MessageBoxes.h"
#include "shell/MyException.h"
#include "shell/SleepInhibitor.h"
#include "shell/TransferJournal.h"
#include "shell/Translator.h"

namespace {

// Both the placeholder tab title and the session name of a tab that is still logging on, until
// tabConnected gives it the real one.
const QString kConnecting = QStringLiteral("Connecting");
// The speed labels' text before any report; speedEvent counts a text containing " 0.00 " as idle.
const QString kIdleSpeed = QStringLiteral("   0.00 MB/s");
// Keys in window.ini, which is kept apart from the controller's settings.
const QString kGeometryKey = QStringLiteral("window/geometry");
const QString kSplitterKey = QStringLiteral("window/splitter");
// The files' and the log's shares of a tab's height before the user moves the splitter.
constexpr int kFilesShare = 7;
constexpr int kLogShare = 3;

QString text(const char* key) {
    return uiText(QString::fromLatin1(key));
}

// Icons are loaded by file name from the resource folder.
QIcon icon(const char* name) {
    return QIcon(QStringLiteral(":/icons/resources/icons/%1").arg(QString::fromLatin1(name)));
}

// The status bar's arrows are scaled to fit 16 by 16, keeping their aspect ratio.
QPixmap arrowPixmap(const char* name) {
    return QPixmap(QStringLiteral(":/icons/resources/icons/%1").arg(QString::fromLatin1(name)))
        .scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

// Order matters. The language is set before any widget reads its text. createToolBar calls
// retranslateUi before _hint, the status labels and _flow exist, which is why retranslateUi checks
// them for null. _hint must exist before updateMinimumSize and placeHint can place it.
MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent),
      _uploadActivePixmap(arrowPixmap("upArrow.png")),
      _uploadInactivePixmap(arrowPixmap("upArrow_inactive.png")),
      _downloadActivePixmap(arrowPixmap("downArrow.png")),
      _downloadInactivePixmap(arrowPixmap("downArrow_inactive.png")) {
    _tray = new MySystemTray(this);
    _reconnectDialog = new ReconnectDialog(this);
    _reconnectDialog->setModal(true);
    // Cancelling asks the controller to stop retrying only the session the dialog speaks about; an
    // empty name means no reconnect has been shown yet.
    connect(_reconnectDialog, &ReconnectDialog::cancelled, this, [this] {
        if (!_reconnectSession.isEmpty())
            Controller::instance()->stopReconnecting(_reconnectSession);
    });
    setWindowIcon(icon("tarnwick.png"));
    setWindowTitle(QStringLiteral("Tarnwick FTP"));
    setObjectName(QStringLiteral("mainWindow"));

    // Runs before any widget is built. It may end the process when the settings cannot be read.
    loadConfiguration();
    // Registered by name so that these types can travel in queued signals.
    qRegisterMetaType<TaskInfo>("TaskInfo");
    qRegisterMetaType<Setting>("Setting");

    _tabs = new QTabWidget(this);
    _tabs->setObjectName(QStringLiteral("tabs"));
    _tabs->setTabsClosable(true);
    _tabs->setElideMode(Qt::ElideNone);
    connect(_tabs, &QTabWidget::tabCloseRequested, this, &MainWindow::connectionCloseRequested);

    createToolBar();
    createStatusBar();
    _tray->setUp();

    // The window's own action, so the shortcut works whatever has the focus inside it; the
    // close goes through closeEvent and its question.
    _quitAction = new QAction(this);
    _quitAction->setObjectName(QStringLiteral("quitAction"));
    _quitAction->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    connect(_quitAction, &QAction::triggered, this, &QWidget::close);
    addAction(_quitAction);

    auto* frame = new QFrame(this);
    auto* grid = new QGridLayout(frame);
    grid->addWidget(_tabs);
    setCentralWidget(frame);

    Controller* controller = Controller::instance();
    // Queued connections deliver the controller's events in this window's thread, whatever thread
    // emits them.
    connect(controller, &Controller::refreshDirEvent, this, &MainWindow::refreshDirEvent,
            Qt::QueuedConnection);
    connect(controller, &Controller::logEvent, this, &MainWindow::logEvent, Qt::QueuedConnection);
    connect(controller, &Controller::taskUpdateEvent, this, &MainWindow::taskUpdateEvent,
            Qt::QueuedConnection);
    connect(controller, &Controller::speedEvent, this, &MainWindow::speedEvent,
            Qt::QueuedConnection);
    connect(controller, &Controller::listDirEvent, this, &MainWindow::listDirEvent,
            Qt::QueuedConnection);
    connect(controller, &Controller::reconnectEvent, this, &MainWindow::reconnectEvent,
            Qt::QueuedConnection);
    _flow = new ConnectionFlow(this);
    connect(_flow, &ConnectionFlow::connected, this, &MainWindow::tabConnected);
    connect(_flow, &ConnectionFlow::failed, this, &MainWindow::tabFailed);
    connect(_flow, &ConnectionFlow::loggingOnAgain, this, &MainWindow::tabLoggingOnAgain);

    // The hint is a child of the tab widget but not in any layout: placeHint centres it by hand on
    // every resize and show.
    _hint = new QLabel(text("LB_NotConnectedHintText"), _tabs);
    _hint->setObjectName(QStringLiteral("hint"));
    _hint->setStyleSheet(QStringLiteral("QLabel { color: gray; font-size: 18pt; }"));
    _hint->setAlignment(Qt::AlignCenter);
    _hint->adjustSize();
    _hint->show();
    updateMinimumSize();

    // Kept so that settingChanged can tell whether the size format changed and the listings need
    // redrawing.
    const Setting setting = controller->loadSetting();
    _fileSizeFormat = setting.fileSizeFormat;
    _fileSizePrecision = setting.fileSizePrecision;
    setUpDesktopServices();
}

// When reading the settings fails, the user is asked in language 0 whether to start with empty
// settings. A refusal or a second failure ends the process with -1. After a recovery, the language
// is read again from the fresh settings.
void MainWindow::loadConfiguration() {
    try {
        Translator::instance().setLanguage(Controller::instance()->languageIndex());
        return;
    } catch (const MyException& e) {
        // No language is known while the settings cannot be read: ask in the default one.
        Translator::instance().setLanguage(0);
        if (!recoverFromBrokenSettings(e))
            std::exit(-1);
    }
    Translator::instance().setLanguage(Controller::instance()->languageIndex());
}

// Returns true only when the broken file was moved aside and an empty one loaded. Every false path
// has already told the user, with no parent window, since none exists yet.
bool MainWindow::recoverFromBrokenSettings(const MyException& error) {
    QString path;
    try {
        path = Controller::settingsFilePath();
    } catch (const MyException& e) {
        // Without a settings folder there is no file to put aside and nowhere to save.
        showErrorMessage(nullptr,
                         text("LB_LoadSettingFailed") + QStringLiteral(": ") + e.errorText);
        return false;
    }
    if (!askStartWithEmptySettings(nullptr, path, error.errorText))
        return false;
    try {
        Controller::moveSettingsAside(path, QDateTime::currentDateTime());
        // settingsFilePath creates the new, empty file, which loads as the defaults.
        Controller::instance()->loadSettingsFile();
    } catch (const MyException& e) {
        showErrorMessage(nullptr,
                         text("LB_LoadSettingFailed") + QStringLiteral(": ") + e.errorText);
        return false;
    }
    return true;
}

// Builds the left tool bar from top to bottom: Connect, Upload (file or folder), Download, a
// stretching spacer, Settings and About. Upload and Download start disabled. All texts are set by
// retranslateUi at the end, so a language change can set them again.
void MainWindow::createToolBar() {
    _toolBar = new QToolBar(this);
    _toolBar->setObjectName(QStringLiteral("toolBar"));
    _toolBar->setMovable(false);
    _toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    _toolBar->setMinimumWidth(80);
    _toolBar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _toolBar->setStyleSheet(QStringLiteral("QToolBar {border-right: 1px outset lightgrey; }"));
    addToolBar(Qt::LeftToolBarArea, _toolBar);

    _connectMenu = new QMenu(this);
    _connectMenu->setObjectName(QStringLiteral("connectMenu"));
    // The server list is rebuilt each time the menu opens, so it shows servers added or removed
    // since.
    connect(_connectMenu, &QMenu::aboutToShow, this, &MainWindow::connectMenuWillShow);
    _connectButton = new QToolButton(this);
    _connectButton->setObjectName(QStringLiteral("connectButton"));
    _connectButton->setIcon(icon("connect.png"));
    _connectButton->setMenu(_connectMenu);
    // InstantPopup: a click opens the menu at once, and the button has no action of its own.
    _connectButton->setPopupMode(QToolButton::InstantPopup);
    _connectButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    _connectButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _toolBar->addWidget(_connectButton);
    _toolBar->addSeparator();

    _uploadMenu = new QMenu(this);
    _uploadFileAction =
        _uploadMenu->addAction(icon("ctx_upload.png"), QString(), this, &MainWindow::uploadFile);
    _uploadFolderAction = _uploadMenu->addAction(icon("ctx_uploadfolder.png"), QString(), this,
                                                 &MainWindow::uploadDir);
    _uploadButton = new QToolButton(this);
    _uploadButton->setObjectName(QStringLiteral("uploadButton"));
    _uploadButton->setIcon(icon("upload.png"));
    _uploadButton->setMenu(_uploadMenu);
    _uploadButton->setPopupMode(QToolButton::InstantPopup);
    _uploadButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    _uploadButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Enabled when a tab opens, and disabled again when the last tab closes.
    _uploadButton->setEnabled(false);
    _toolBar->addWidget(_uploadButton);
    _toolBar->addSeparator();

    _downloadAction =
        _toolBar->addAction(icon("download.png"), QString(), this, &MainWindow::download);
    _downloadAction->setObjectName(QStringLiteral("downloadAction"));
    // Enabled by a selection in the current tab, through fileItemSelected or updateFileEntryCount.
    _downloadAction->setEnabled(false);
    _toolBar->addSeparator();

    // Pushes Settings and About to the bottom of a tall window and takes no room in a short one.
    // The separator above it serves both sides: a second one below it would only make the
    // window's minimum height taller.
    auto* spacer = new QWidget(this);
    spacer->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    _toolBar->addWidget(spacer);

    _settingsAction =
        _toolBar->addAction(icon("setting.png"), QString(), this, &MainWindow::settings);
    _settingsAction->setShortcut(QKeySequence(QStringLiteral("Alt+S")));
    _toolBar->addSeparator();
    _aboutAction = _toolBar->addAction(icon("about.png"), QString(), this, &MainWindow::about);

    retranslateUi();
}

// On the left are the connection state (later the entry count) and the selected count. On the
// right, and permanent, are the download arrow and speed, then the upload arrow and speed.
void MainWindow::createStatusBar() {
    _connectionState = new QLabel(text("LB_NotConnected"), this);
    _connectionState->setObjectName(QStringLiteral("connectionState"));
    _fileCount = new QLabel(this);
    _fileCount->setObjectName(QStringLiteral("fileCount"));
    _downloadArrow = new QLabel(this);
    _downloadArrow->setObjectName(QStringLiteral("downloadArrow"));
    _downloadArrow->setPixmap(_downloadInactivePixmap);
    _downloadSpeed = new QLabel(kIdleSpeed, this);
    _downloadSpeed->setObjectName(QStringLiteral("downloadSpeed"));
    _uploadArrow = new QLabel(this);
    _uploadArrow->setObjectName(QStringLiteral("uploadArrow"));
    _uploadArrow->setPixmap(_uploadInactivePixmap);
    _uploadSpeed = new QLabel(kIdleSpeed, this);
    _uploadSpeed->setObjectName(QStringLiteral("uploadSpeed"));
    // Speeds change twice a second; fixed-width digits keep the bar from jittering.
    const QFont speedFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    _downloadSpeed->setFont(speedFont);
    _uploadSpeed->setFont(speedFont);

    QStatusBar* bar = statusBar();
    bar->addWidget(_connectionState);
    bar->addWidget(_fileCount);
    bar->addPermanentWidget(_downloadArrow);
    bar->addPermanentWidget(_downloadSpeed);
    bar->addPermanentWidget(_uploadArrow);
    bar->addPermanentWidget(_uploadSpeed);
    setStyleSheet(QStringLiteral("QStatusBar { border-top: 1px outset grey; }"));
}

// Called once from createToolBar and again on every LanguageChange. Members created later in the
// constructor may still be null the first time, hence the checks below.
void MainWindow::retranslateUi() {
    _connectButton->setText(text("TB_Connect"));
    _uploadButton->setText(text("TB_Upload"));
    // A button's setText replaces its shortcut with the text's mnemonic (none here).
    _connectButton->setShortcut(QKeySequence(QStringLiteral("Alt+C")));
    _uploadButton->setShortcut(QKeySequence(QStringLiteral("Alt+U")));
    _uploadFileAction->setText(text("ME_UploadFile"));
    _uploadFolderAction->setText(text("ME_UploadFolder"));
    _downloadAction->setText(text("TB_Download"));
    _settingsAction->setText(text("TB_Settings"));
    _aboutAction->setText(text("LB_About"));
    // The tool tip's %1 takes the shortcut as the platform writes it.
    const auto withKeys = [](const char* key, const QKeySequence& keys) {
        return text(key).arg(keys.toString(QKeySequence::NativeText));
    };
    _connectButton->setToolTip(withKeys("TT_Connect", _connectButton->shortcut()));
    _uploadButton->setToolTip(withKeys("TT_Upload", _uploadButton->shortcut()));
    _downloadAction->setToolTip(text("TT_Download"));
    _settingsAction->setToolTip(withKeys("TT_Settings", _settingsAction->shortcut()));
    _aboutAction->setToolTip(text("TT_About"));
    if (_hint) {
        _hint->setText(text("LB_NotConnectedHintText"));
        placeHint();
    }
    // Once a tab is open the labels show its counts, said again in the new language.
    if (_connectionState && _tabs && _tabs->count() == 0)
        _connectionState->setText(text("LB_NotConnected"));
    else if (_connectionState && _fileCount && _shownEntryCount >= 0)
        updateFileEntryCount(_shownEntryCount, _shownSelectedCount);
    if (_tray)
        _tray->retranslateUi();
    // Only a hidden dialog is reset, so one showing an attempt keeps its text until it is hidden.
    if (_reconnectDialog && !_reconnectDialog->isVisible())
        _reconnectDialog->reset();
    updateMinimumSize();
}

void MainWindow::updateMinimumSize() {
    if (!_toolBar)
        return;
    // A tool bar shorter than its entries moves the last ones (Settings, About) into an
    // overflow menu; holding it at its full length makes the window's minimum height include
    // every entry, in any language and at any scale.
    _toolBar->setMinimumHeight(0);
    _toolBar->setMinimumHeight(_toolBar->sizeHint().height());
}

// The platform's per-application configuration folder.
QString MainWindow::windowStateFilePath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
        .filePath(QStringLiteral("window.ini"));
}

void MainWindow::restoreWindowState() {
    const QSettings stored(windowStateFilePath(), QSettings::IniFormat);
    // The splitter state is only kept here; openServer applies it to each tab it opens later.
    _splitterState = stored.value(kSplitterKey).toByteArray();
    // restoreGeometry keeps the window on a screen that still exists and fits it there.
    if (restoreGeometry(stored.value(kGeometryKey).toByteArray()))
        return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    // With no screen, the window keeps the size Qt gave it.
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    // The window takes two thirds of the screen's free area, at least its minimum size hint, and
    // is centred there; for example, a 1920 by 1040 area gives 1280 by 693.
    resize(startSize(available).expandedTo(minimumSizeHint()));
    QRect placed(QPoint(), size());
    placed.moveCenter(available.center());
    move(placed.topLeft());
}

// Takes the current tab's splitter first, so the saved state is the one on screen. An empty
// splitter state is not written, which keeps the one stored by an earlier run.
void MainWindow::saveWindowState() {
    if (ExplorerTab* tab = qobject_cast<ExplorerTab*>(_tabs->currentWidget()))
        rememberSplitter(tab);
    QSettings stored(windowStateFilePath(), QSettings::IniFormat);
    stored.setValue(kGeometryKey, saveGeometry());
    if (!_splitterState.isEmpty())
        stored.setValue(kSplitterKey, _splitterState);
    stored.sync();
    // A failure to write is only logged, and closing goes on.
    if (stored.status() != QSettings::NoError)
        qWarning("cannot save the window state to %s", qPrintable(windowStateFilePath()));
}

void MainWindow::rememberSplitter(ExplorerTab* tab) {
    if (auto* splitter = tab->findChild<QSplitter*>())
        _splitterState = splitter->saveState();
}

void MainWindow::raiseWindow() {
    // The window may be minimised or hidden in the tray.
    setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    show();
    raise();
    activateWindow();
}

// Rounds to the nearest pixel: 1366 by 728 gives 911 by 485.
QSize MainWindow::startSize(const QRect& availableGeometry) {
    return QSize(static_cast<int>(std::lround(availableGeometry.width() * 2.0 / 3.0)),
                 static_cast<int>(std::lround(availableGeometry.height() * 2.0 / 3.0)));
}

// settingChanged uses this for each open tab whose entry is still saved.
bool MainWindow::connectionNeedsRestart(const ServerSetting& open, const ServerSetting& saved) {
    // Equality leaves out exactly the remembered answers; everything else (address, log-on,
    // TLS, transfer settings, proxy, download folder) was copied when the tab was opened.
    return !(open == saved);
}

// For example, with "Server 1" and "Server 3" taken, this gives "Server 2". The comparison is
// case-sensitive, so "server 1" does not rule out "Server 1".
QString MainWindow::proposeServerName(const QStringList& takenNames) {
    // Each taken name rules out at most one candidate, so this ends within size + 1 steps.
    for (qsizetype n = 1;; ++n) {
        const QString candidate = QStringLiteral("Server %1").arg(n);
        if (!takenNames.contains(candidate, Qt::CaseSensitive))
            return candidate;
    }
}

// Null for an index out of range, tabIndexOfSession's -1 included, and for a widget that is not an
// ExplorerTab, so callers can write tabAt(tabIndexOfSession(name)) directly.
ExplorerTab* MainWindow::tabAt(int index) const {
    return qobject_cast<ExplorerTab*>(_tabs->widget(index));
}

// Gives the first tab with that session name, or -1 when there is none.
int MainWindow::tabIndexOfSession(const QString& sessionName) const {
    for (int i = 0; i < _tabs->count(); ++i) {
        ExplorerTab* tab = tabAt(i);
        if (tab && tab->sessionName() == sessionName)
            return i;
    }
    return -1;
}

// The slot of the server entries in the Connect menu. The real name travels in the action's data,
// because the shown text has its "&" doubled.
void MainWindow::openConnection() {
    if (auto* action = qobject_cast<QAction*>(sender()))
        openServer(action->data().toString());
}

// Looks up the saved entry and lets the flow ask what it must before opening; with no consent,
// nothing happens. If a tab with an equal entry is open, the user chooses between a new tab and a
// restart. Then the tab is added with a spinner and handed to the flow to log on.
void MainWindow::openServer(const QString& name) {
    Controller* controller = Controller::instance();
    const ServerSetting config = controller->serverSetting(name);
    if (config.name != name) {
        // Deleted since the menu was built: opening the defaults would log on to nowhere.
        showErrorMessage(this, QStringLiteral("invalid server name: %1").arg(name));
        return;
    }

    const std::optional<ConnectionFlow::Consent> consent = _flow->consentToOpen(config);
    if (!consent)
        return;

    // Only the first open tab with an equal entry is asked about. Choice 0 keeps that tab and
    // opens another beside it; choice 1 closes it first.
    for (int i = 0; i < _tabs->count(); ++i) {
        ExplorerTab* open = tabAt(i);
        if (!open || !(open->serverSetting() == config))
            continue;
        RadioButtonDialog choice(this, text("LB_AlreadyConnected"),
                                 text("LB_AlreadyConnnectedDesc"),
                                 {text("LB_ConnectoinInNewTab"), text("LB_RestartConnection")});
        if (choice.exec() != QDialog::Accepted)
            return;
        if (choice.selectedIndex() == 1) {
            // The modal dialog let other events in; the tab may have moved or gone.
            const int index = _tabs->indexOf(open);
            if (index >= 0)
                closeTab(index);
        }
        break;
    }

    // The tab starts under the placeholder session name until the flow reports the real one.
    auto* tab = new ExplorerTab(config, kConnecting, _tabs);
    if (auto* splitter = tab->findChild<QSplitter*>()) {
        // Until the user moves it, the files take most of the height and the log the rest.
        if (_splitterState.isEmpty() || !splitter->restoreState(_splitterState))
            splitter->setSizes({kFilesShare, kLogShare});
        connect(splitter, &QSplitter::splitterMoved, this,
                [this, splitter] { _splitterState = splitter->saveState(); });
    }
    const int index = _tabs->addTab(tab, kConnecting);
    connect(tab, &ExplorerTab::fileItemSelected, this, &MainWindow::fileItemSelected);
    connect(tab, &ExplorerTab::updateFileEntryCount, this, &MainWindow::updateFileEntryCount);
    connect(tab, &ExplorerTab::refreshingDir, this, &MainWindow::refreshingDirEvent);
    startTabLoading(index);
    _tabs->setCurrentIndex(index);
    _uploadButton->setEnabled(true);
    // Download waits for a selection in the new tab.
    _downloadAction->setEnabled(false);
    // The flow's answer later arrives in tabConnected, tabFailed or tabLoggingOnAgain.
    _flow->connectTo(tab, *consent);
    _hint->hide();
}

// The extra line warning of running work appears only when the controller does not report the
// session idle. Any answer but Cancel closes the tab.
void MainWindow::connectionCloseRequested(int idx) {
    ExplorerTab* tab = tabAt(idx);
    if (!tab)
        return;
    Controller* controller = Controller::instance();
    const QString info =
        controller->isIdle(tab->sessionName()) ? QString() : text("LB_CloseSessionInfoText");
    if (askQuestion(this, QString(), text("LB_CloseSessionConfirm"), info, 1) !=
        QMessageBox::Cancel) {
        closeTab(idx);
    }
}

// Logs the session off unless the tab is still logging on, tells the flow, then removes the tab
// and deletes it later. When it was the last tab, the window goes back to its not-connected look.
void MainWindow::closeTab(int index) {
    ExplorerTab* tab = tabAt(index);
    if (!tab)
        return;
    // A tab still logging on has no session yet; the connection flow logs off what its logon
    // brings. Its placeholder name may even be a real session's name.
    if (!_flow->isLoggingOn(tab)) {
        try {
            Controller::instance()->logoff(tab->sessionName());
        } catch (const MyException&) {
            // The tab goes away whether or not the engine still knew the session.
        }
    }
    _flow->tabClosed(tab);
    _tabs->removeTab(index);
    tab->deleteLater();
    if (_tabs->count() == 0) {
        _uploadButton->setEnabled(false);
        _downloadAction->setEnabled(false);
        _hint->show();
        _connectionState->setText(text("LB_NotConnected"));
        _fileCount->clear();
    }
}

// A 24 by 24 animated label replaces the tab's icon on the left side. A button already there is
// removed and deleted later, so repeated calls never stack spinners. The movie is the label's
// child and goes with it.
void MainWindow::startTabLoading(int index) {
    ExplorerTab* tab = tabAt(index);
    if (!tab)
        return;
    _tabs->setTabIcon(index, QIcon());
    auto* spinner = new QLabel(_tabs->tabBar());
    auto* movie =
        new QMovie(QStringLiteral(":/icons/resources/icons/loading.gif"), QByteArray(), spinner);
    movie->setScaledSize(QSize(24, 24));
    spinner->setMovie(movie);
    spinner->setFixedSize(24, 24);
    movie->start();
    if (QWidget* previous = _tabs->tabBar()->tabButton(index, QTabBar::LeftSide)) {
        _tabs->tabBar()->setTabButton(index, QTabBar::LeftSide, nullptr);
        previous->deleteLater();
    }
    _tabs->tabBar()->setTabButton(index, QTabBar::LeftSide, spinner);
    tab->showLoading();
}

// Stops and removes the spinner and shows the server icon; it does nothing harmful when no spinner
// is there.
void MainWindow::stopTabLoading(int index) {
    ExplorerTab* tab = tabAt(index);
    if (!tab)
        return;
    auto* spinner = qobject_cast<QLabel*>(_tabs->tabBar()->tabButton(index, QTabBar::LeftSide));
    if (spinner) {
        if (QMovie* movie = spinner->movie())
            movie->stop();
        _tabs->tabBar()->setTabButton(index, QTabBar::LeftSide, nullptr);
        spinner->deleteLater();
    }
    _tabs->setTabIcon(index, icon("server.png"));
    _tabs->tabBar()->setIconSize(QSize(24, 24));
    tab->hideLoading();
}

void MainWindow::connectMenuWillShow() {
    _connectMenu->clear();
    _connectMenu->addAction(icon("addserver.png"), text("ME_AddNewConn"), this,
                            &MainWindow::addNewConnection);
    QAction* manage = _connectMenu->addAction(icon("manageserver.png"), text("ME_ManageConns"),
                                              this, &MainWindow::manageConnections);
    _connectMenu->addSeparator();

    QStringList names;
    try {
        names = Controller::instance()->serverSettings().keys();
    } catch (const MyException& e) {
        showErrorMessage(this, e.errorText);
        return;
    }
    // Plain code-unit order, so "B" comes before "a".
    std::sort(names.begin(), names.end());
    for (const QString& name : names) {
        // "&" marks a mnemonic in a menu text; the name itself travels in the action's data.
        QString shown = name;
        shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* action =
            _connectMenu->addAction(icon("computer.png"), shown, this, &MainWindow::openConnection);
        action->setData(name);
    }
    // Manage is disabled when no server is saved, but Add stays enabled.
    if (names.isEmpty())
        manage->setEnabled(false);
}

// The editor gets the taken names, and the new entry gets a free "Server n" name. Nothing is saved
// on cancel, and a failed save is only reported.
void MainWindow::addNewConnection() {
    QStringList taken;
    try {
        taken = Controller::instance()->serverSettings().keys();
    } catch (const MyException& e) {
        showErrorMessage(this, e.errorText);
        return;
    }
    ServerSetting server;
    server.name = proposeServerName(taken);
    EditConnctionDialog editor(server, this, taken);
    editor.setObjectName(QStringLiteral("editConnectionDialog"));
    if (editor.exec() != QDialog::Accepted)
        return;
    try {
        Controller::instance()->addServerSetting(editor.configWidget()->editedServerSetting());
    } catch (const MyException& e) {
        showErrorMessage(this, e.errorText);
    }
}

// The dialog is modal. Each settingChanged it emits is handled at once by settingChanged, while
// the dialog is still open.
void MainWindow::runSettingsDialog(bool serversOnly) {
    SettingsDialog dialog(this, serversOnly);
    connect(&dialog, &SettingsDialog::settingChanged, this, &MainWindow::settingChanged);
    dialog.exec();
}

void MainWindow::manageConnections() {
    runSettingsDialog(true);
}

void MainWindow::settings() {
    runSettingsDialog(false);
}

// Upload and download act on the current tab only; with no tab open, they do nothing.
void MainWindow::uploadFile() {
    if (auto* tab = qobject_cast<ExplorerTab*>(_tabs->currentWidget()))
        tab->uploadFile();
}

void MainWindow::uploadDir() {
    if (auto* tab = qobject_cast<ExplorerTab*>(_tabs->currentWidget()))
        tab->uploadDir();
}

void MainWindow::download() {
    if (auto* tab = qobject_cast<ExplorerTab*>(_tabs->currentWidget()))
        tab->download();
}

void MainWindow::fileItemSelected() {
    _downloadAction->setEnabled(true);
}

// A negative total clears both labels. Otherwise the first label shows the entry count, and the
// second shows the selected count only when it is above 0; 12 entries with 0 selected show only
// "12 entries" in the first. Download follows the selection.
void MainWindow::updateFileEntryCount(int totalFileEntries, int selectedFileEntries) {
    // Kept so that a language switch can say the same counts in the new language.
    _shownEntryCount = totalFileEntries;
    _shownSelectedCount = selectedFileEntries;
    if (totalFileEntries < 0) {
        _connectionState->clear();
        _fileCount->clear();
        return;
    }
    _connectionState->setText(
        QStringLiteral("  %1  ").arg(ExplorerTab::entryCountText(totalFileEntries)));
    if (selectedFileEntries > 0) {
        _fileCount->setText(
            QStringLiteral("  %1  ").arg(ExplorerTab::selectedCountText(selectedFileEntries)));
    } else {
        _fileCount->clear();
    }
    _downloadAction->setEnabled(selectedFileEntries > 0);
}

void MainWindow::about() {
    AboutDialog dialog(this);
    dialog.exec();
}

// Events for a session with no tab, whether closed or still under the placeholder name, are
// dropped, because tabAt(-1) gives null.
void MainWindow::refreshDirEvent(QString name) {
    if (ExplorerTab* tab = tabAt(tabIndexOfSession(name)))
        tab->refresh();
}

// The session is listing again, so the tab shows the spinner until listDirEvent stops it.
void MainWindow::refreshingDirEvent(QString name) {
    const int index = tabIndexOfSession(name);
    if (index >= 0)
        startTabLoading(index);
}

// Forwarded to the flow together with the tab. Reports for a session with no tab are dropped here,
// though trackTransfer still counts them.
void MainWindow::taskUpdateEvent(const TaskInfo& ti) {
    if (ExplorerTab* tab = tabAt(tabIndexOfSession(ti.sessionName)))
        _flow->taskUpdate(tab, ti);
}

void MainWindow::logEvent(QString sessName, QString msg) {
    if (ExplorerTab* tab = tabAt(tabIndexOfSession(sessName)))
        tab->logEvent(msg);
}

// The texts come formatted from the controller. Each one holding " 0.00 " gets the grey arrow, and
// any other value gets the active one.
void MainWindow::speedEvent(QString download, QString upload) {
    const QString idle = QStringLiteral(" 0.00 ");
    _downloadSpeed->setText(download);
    _uploadSpeed->setText(upload);
    _downloadArrow->setPixmap(download.contains(idle) ? _downloadInactivePixmap
                                                      : _downloadActivePixmap);
    _uploadArrow->setPixmap(upload.contains(idle) ? _uploadInactivePixmap : _uploadActivePixmap);
}

// One dialog serves one session at a time. Attempt 1 of any session takes the dialog over and
// shows it, later attempts of that session update it, and success or the last attempt hides it
// only when it is that session's. With a maximum of 3, attempt 1 shows the dialog, 2 updates it
// and 3 hides it; with a maximum of 1 it is never shown.
void MainWindow::reconnectEvent(QString sessName, QString host, int port, int curRetryCount,
                                int maxRetryCount, int, bool reconnected) {
    if (reconnected || curRetryCount == maxRetryCount) {
        if (sessName == _reconnectSession)
            _reconnectDialog->hide();
        return;
    }
    if (curRetryCount == 1) {
        _reconnectSession = sessName;
        _reconnectDialog->reset();
    }
    // The dialog speaks about one session; reports of another one while it is up wait.
    if (sessName != _reconnectSession)
        return;
    _reconnectDialog->showAttempt(host, port, curRetryCount, maxRetryCount);
    if (curRetryCount == 1)
        _reconnectDialog->show();
}

// The tab takes the session's name as its title. The spinner started in openServer stays until
// listDirEvent reports a listing for that session.
void MainWindow::tabConnected(ExplorerTab* tab, const QString& sessionName) {
    const int index = _tabs->indexOf(tab);
    if (index < 0)
        return;
    _tabs->setTabText(index, sessionName);
    tab->refresh();
}

// An empty error text means nothing needs saying, as after a declined question. The tab is closed
// either way.
void MainWindow::tabFailed(ExplorerTab* tab, const QString& errorText) {
    int index = _tabs->indexOf(tab);
    if (index < 0)
        return;
    stopTabLoading(index);
    if (!errorText.isEmpty()) {
        const QPointer<ExplorerTab> guard(tab);
        showErrorMessage(this, errorText);
        // The error box let other events in; find the tab again.
        index = guard ? _tabs->indexOf(guard) : -1;
        if (index < 0)
            return;
    }
    closeTab(index);
}

// The flow is logging on again. The tab goes back to the placeholder name, so events under its old
// session name no longer find it.
void MainWindow::tabLoggingOnAgain(ExplorerTab* tab) {
    const int index = _tabs->indexOf(tab);
    if (index < 0)
        return;
    tab->setSessionName(kConnecting);
    _tabs->setTabText(index, kConnecting);
    startTabLoading(index);
}

// Any answer stops the spinner. An error goes first to the flow, which may take a certificate
// refusal as its own question, then to the tab's listingFailed. Only when both return false is the
// folder error shown, with the engine's text as details.
void MainWindow::listDirEvent(QString name, QString curPath, QString entries, QString errMsg) {
    const int index = tabIndexOfSession(name);
    ExplorerTab* tab = tabAt(index);
    if (!tab)
        return;
    stopTabLoading(index);
    if (errMsg.isEmpty()) {
        tab->showListing(curPath, entries);
    } else if (!_flow->certificateRefused(tab, errMsg) && !tab->listingFailed(curPath)) {
        showErrorMessage(this, ExplorerTab::folderErrorText(curPath, errMsg), errMsg);
    }
}

void MainWindow::aboutToQuit() {
    try {
        // "*" asks the controller to log off every session.
        Controller::instance()->logoff(QStringLiteral("*"));
    } catch (const MyException&) {
        // Quitting goes on; there is nobody left to tell.
    }
}

void MainWindow::settingChanged(const Setting& setting) {
    // Open sessions keep the server entry they logged on with; only a tab whose entry changed
    // in what it uses has to restart, and only when the user agrees. A deleted server's
    // connection goes on working.
    QList<QPointer<ExplorerTab>> changed;
    QStringList names;
    for (int i = 0; i < _tabs->count(); ++i) {
        ExplorerTab* tab = tabAt(i);
        // Tabs still logging on are left out: they are neither asked about nor refreshed.
        if (!tab || _flow->isLoggingOn(tab))
            continue;
        // Matched by the entry's name, so a renamed entry looks deleted to its tab, and the tab
        // keeps running.
        const auto saved = setting.servers.constFind(tab->serverSetting().name);
        if (saved != setting.servers.constEnd() &&
            connectionNeedsRestart(tab->serverSetting(), *saved)) {
            changed.append(tab);
            names.append(_tabs->tabText(i));
        }
    }
    if (Translator::instance().language() != setting.language) {
        Translator::instance().setLanguage(setting.language);
        // Every widget, the open tabs' included, sets its texts again on this event. Qt sends
        // it on its own only when its translation file changes, which a machine without Qt's
        // Chinese translations never does.
        QEvent change(QEvent::LanguageChange);
        QCoreApplication::sendEvent(this, &change);
    }
    // Only a Close answer closes the changed tabs; any other answer leaves them running on their
    // old entry.
    if (!changed.isEmpty() &&
        askQuestion(this, text("LB_SettingChanged"), text("LB_CloseChangedConnections"),
                    names.join(QLatin1Char('\n')), 1) == QMessageBox::Close) {
        for (const QPointer<ExplorerTab>& tab : changed) {
            // The question let other events in; a tab may have gone meanwhile.
            const int index = tab ? _tabs->indexOf(tab) : -1;
            if (index >= 0)
                closeTab(index);
        }
    }
    if (setting.fileSizeFormat != _fileSizeFormat ||
        setting.fileSizePrecision != _fileSizePrecision) {
        _fileSizeFormat = setting.fileSizeFormat;
        _fileSizePrecision = setting.fileSizePrecision;
        // Listings are turned into rows with the size format of their time.
        for (int i = 0; i < _tabs->count(); ++i) {
            ExplorerTab* tab = tabAt(i);
            if (tab && !_flow->isLoggingOn(tab))
                tab->refresh();
        }
    }
}

// _toolBar is null until createToolBar has run, so an earlier LanguageChange is ignored.
void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::LanguageChange && _toolBar)
        retranslateUi();
}

// The extra warning line appears when the controller does not report everything idle. Only a Close
// answer saves the window state and lets the window close.
void MainWindow::closeEvent(QCloseEvent* event) {
    const QString info =
        Controller::instance()->isIdle(QString()) ? QString() : text("LB_CloseAppInfoText");
    if (askQuestion(this, QString(), text("LB_CloseAppConfirm"), info, 1) == QMessageBox::Close) {
        saveWindowState();
        event->accept();
    } else {
        event->ignore();
    }
}

// For example, a 600-pixel-wide tab widget gives 560 pixels of room. A text wider than that wraps
// to 560 pixels and takes the height it needs there. The room never goes below 100.
void MainWindow::placeHint() {
    if (!_hint || !_tabs)
        return;
    // Sized to its text; in a window narrower than the text it wraps instead of being cut off.
    const int room = std::max(_tabs->width() - 40, 100);
    _hint->setWordWrap(false);
    _hint->adjustSize();
    if (_hint->width() > room) {
        _hint->setWordWrap(true);
        _hint->resize(room, _hint->heightForWidth(room));
    }
    // The hint is a child of the tab widget, so these coordinates centre it in that widget's own
    // area.
    _hint->move((_tabs->width() - _hint->width()) / 2, (_tabs->height() - _hint->height()) / 2);
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    placeHint();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    placeHint();
}

// Runs once per window. It opens the journal, makes sure the journal is held and flushed when the
// last window closes, and offers what the previous run left. TARNWICK_TEST_UNFINISHED_ANSWER
// answers without the dialog: "resume" or "discard" take effect, and any other non-empty value
// decides later.
void MainWindow::offerUnfinishedTransfers() {
    if (_unfinishedOffered)
        return;
    _unfinishedOffered = true;
    TransferJournal* journal = Controller::instance()->openJournal();
    // Quitting logs every session off, which ends every task: the journal keeps them as they
    // were, to be offered at the next start like those of a crash.
    connect(qApp, &QGuiApplication::lastWindowClosed, this, [journal] {
        journal->hold();
        journal->flush();
    });
    const QList<JournalRecord> records = journal->leftOver();
    if (records.isEmpty())
        return;

    using Answer = UnfinishedTransfersDialog::Answer;
    Answer answer = Answer::DecideLater;
    const QByteArray scripted = qgetenv("TARNWICK_TEST_UNFINISHED_ANSWER");
    if (scripted == "resume") {
        answer = Answer::Resume;
    } else if (scripted == "discard") {
        answer = Answer::Discard;
    } else if (scripted.isEmpty()) {
        UnfinishedTransfersDialog dialog(this, records);
        dialog.exec();
        answer = dialog.answer();
    }
    // Deciding later leaves the records in the journal untouched.
    if (answer == Answer::DecideLater)
        return;
    // Discarding removes every left-over record by its task id.
    if (answer == Answer::Discard) {
        QStringList ids;
        for (const JournalRecord& r : records)
            ids.append(r.taskId);
        journal->remove(ids);
        return;
    }
    resumeTransfers(records);
}

// UniqueConnection stops repeated calls from connecting the resume slots twice. Records are
// grouped by server in first-seen order, so records for A, B, A open a tab for A with two records,
// then a tab for B with one.
void MainWindow::resumeTransfers(const QList<JournalRecord>& records) {
    connect(_flow, &ConnectionFlow::connected, this, &MainWindow::resumeInTab,
            Qt::UniqueConnection);
    connect(_flow, &ConnectionFlow::failed, this, &MainWindow::resumeFailed, Qt::UniqueConnection);
    // One tab per server, in the order the transfers were queued.
    QStringList servers;
    QHash<QString, QList<JournalRecord>> byServer;
    for (const JournalRecord& r : records) {
        if (!byServer.contains(r.server))
            servers.append(r.server);
        byServer[r.server].append(r);
    }
    Controller* controller = Controller::instance();
    const QHash<QString, ServerSetting> saved = controller->serverSettings();
    for (const QString& server : servers) {
        const QList<JournalRecord>& group = byServer[server];
        if (!saved.contains(server)) {
            // Nothing can log on for them any more; asking again at every start would not help.
            QStringList ids;
            for (const JournalRecord& r : group)
                ids.append(r.taskId);
            controller->journal()->remove(ids);
            showErrorMessage(this, text("LB_ResumeServerMissing").arg(server).arg(group.size()));
            continue;
        }
        const int before = _tabs->count();
        openServer(server);
        // No new tab: the user declined the plain-FTP warning; the transfers wait for later.
        if (_tabs->count() == before)
            continue;
        // openServer adds its tab last, so the last tab is this server's. The entry waits there
        // until the flow reports that tab connected or failed.
        _resuming.append({tabAt(_tabs->count() - 1), server, group});
    }
}

// Runs for every tab that connects, resumed or not. Only a tab with a pending entry is acted on,
// and its entry is taken out, so a later reconnect of the same tab does not queue the records
// again.
void MainWindow::resumeInTab(ExplorerTab* tab, const QString& sessionName) {
    for (qsizetype i = 0; i < _resuming.size(); ++i) {
        if (_resuming[i].tab != tab)
            continue;
        const PendingResume pending = _resuming.takeAt(i);
        Controller* controller = Controller::instance();
        QStringList queued;
        QStringList errors;
        for (const JournalRecord& r : pending.records) {
            try {
                controller->resumeTransfer(sessionName, r);
                queued.append(r.taskId);
            } catch (const MyException& e) {
                errors.append(e.errorText);
            }
        }
        // The queued ones are in the journal again under their new ids.
        controller->journal()->remove(queued);
        // Records that could not be queued stay in the journal under their old ids; all their
        // errors are shown together in one message.
        if (!errors.isEmpty())
            showErrorMessage(this,
                             text("LB_ResumeQueueFailed").arg(errors.join(QLatin1Char('\n'))));
        return;
    }
}

// The pending entry is dropped whether or not a message is shown. Its records stay in the journal.
void MainWindow::resumeFailed(ExplorerTab* tab, const QString& errorText) {
    for (qsizetype i = 0; i < _resuming.size(); ++i) {
        if (_resuming[i].tab != tab)
            continue;
        const PendingResume pending = _resuming.takeAt(i);
        // A declined question (no text) needs no word; a failed logon's records wait.
        if (!errorText.isEmpty()) {
            showErrorMessage(
                this, text("LB_ResumeLogonFailed").arg(pending.server).arg(pending.records.size()));
        }
        return;
    }
}

// A second queued taskUpdateEvent connection feeds trackTransfer, whether or not a tab matches.
// The 2-second idle timer is started only by updateSleepInhibitor, while transfers run.
void MainWindow::setUpDesktopServices() {
    _inhibitor = new SleepInhibitor(this);
    _notifier = new DesktopNotifier(this);
    connect(_notifier, &DesktopNotifier::activated, this, &MainWindow::showSessionTab);
    connect(Controller::instance(), &Controller::taskUpdateEvent, this, &MainWindow::trackTransfer,
            Qt::QueuedConnection);
    _idleCheck = new QTimer(this);
    _idleCheck->setInterval(2000);
    connect(_idleCheck, &QTimer::timeout, this, &MainWindow::checkTransfersIdle);
}

// Counts each session's tasks: active ones go into running, and finished ones count as done with
// no error or as failed with an error that is not a cancel. A cancelled task counts as neither.
// When a session's last running task ends, one summary notification goes out if the window is not
// active and anything was counted, and the session's counts start over.
void MainWindow::trackTransfer(const TaskInfo& ti) {
    QueueActivity& queue = _queues[ti.sessionName];
    if (ti.active()) {
        queue.running.insert(ti.taskId);
        updateSleepInhibitor();
        return;
    }
    queue.running.remove(ti.taskId);
    // What the user cancelled is neither done nor a failure to tell about.
    const std::optional<FailureCause> cause = FailureCause::fromJson(ti.errorCause.toUtf8());
    const bool cancelled = cause && cause->category == FailureCause::Category::Cancelled;
    const bool failed = !ti.error.isEmpty() && !cancelled;
    if (failed)
        ++queue.failed;
    else if (ti.error.isEmpty())
        ++queue.done;
    // Someone at the window sees the lists; a notification is for one who is elsewhere.
    const bool elsewhere = !isActiveWindow();
    if (queue.running.isEmpty()) {
        if (elsewhere && queue.done + queue.failed > 0)
            _notifier->queueFinished(ti.sessionName, ti.sessionName, queue.done, queue.failed);
        _queues.remove(ti.sessionName);
    } else if (failed && elsewhere) {
        QString path = ti.uploads() ? ti.localPath : ti.remotePath;
        while (path.endsWith(QLatin1Char('/')))
            path.chop(1);
        _notifier->taskFailed(ti.sessionName, ti.sessionName, QFileInfo(path).fileName());
    }
    updateSleepInhibitor();
}

// Sums the running tasks of all sessions. The inhibitor is active only while the sum is above 0,
// with the count in its reason. The idle check starts with the first running task and stops with
// the last.
void MainWindow::updateSleepInhibitor() {
    qsizetype running = 0;
    for (const QueueActivity& queue : std::as_const(_queues))
        running += queue.running.size();
    _inhibitor->setActive(running > 0, text("LB_TransfersRunning").arg(running));
    if (running > 0 && !_idleCheck->isActive()) {
        // Reset so that checkTransfersIdle needs two idle results from here on.
        _idleOnce = false;
        _idleCheck->start();
    } else if (running == 0) {
        _idleCheck->stop();
    }
}

// After two idle results 2 seconds apart, every task still counted as running is dropped and the
// inhibitor released. A busy result clears the first idle one.
void MainWindow::checkTransfersIdle() {
    // Twice in a row, so that the last reports still on their way are not taken for lost.
    const bool idle = Controller::instance()->isIdle(QString());
    if (!idle || !_idleOnce) {
        _idleOnce = idle;
        return;
    }
    _queues.clear();
    updateSleepInhibitor();
}

// Reached from a desktop notification. It brings the window forward and selects the tab that still
// has that session name, if any does.
void MainWindow::showSessionTab(const QString& sessionName) {
    raiseWindow();
    const int index = tabIndexOfSession(sessionName);
    if (index >= 0)
        _tabs->setCurrentIndex(index);
}
