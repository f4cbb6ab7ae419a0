// The main window on the offscreen platform, with a temporary settings file.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QLockFile>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolBar>
#include <QToolButton>
#include <QtTest>
#include <functional>
#include <memory>

#include "dialogs/CertificateDialog.h"
#include "dialogs/EditConnctionDialog.h"
#include "dialogs/ReconnectDialog.h"
#include "dialogs/SettingsDialog.h"
#include "explorers/ExplorerTab.h"
#include "explorers/FileExplorer.h"
#include "explorers/MyFileTable.h"
#include "explorers/MyTableView.h"
#include "explorers/TaskExplorer.h"
#include "shell/ConnectionFlow.h"
#include "shell/Controller.h"
#include "shell/MainWindow.h"
#include "shell/MessageBoxes.h"
#include "shell/MyException.h"
#include "shell/SingleInstance.h"
#include "shell/Translator.h"
#include "shell/tests/ModalAnswer.h"
#include "shell/tests/TestHome.h"

namespace {

QStringList menuTexts(QMenu* menu) {
    QStringList texts;
    for (const QAction* action : menu->actions()) {
        // A separator shows as "--", so that expected lists can mark where it falls.
        texts.append(action->isSeparator() ? QStringLiteral("--") : action->text());
    }
    return texts;
}

// Each server gets only a name. An empty list yields settings with no servers, which is how init
// clears them.
void saveServers(const QStringList& names) {
    Setting setting;
    for (const QString& name : names) {
        ServerSetting server;
        server.name = name;
        setting.servers.insert(name, server);
    }
    Controller::instance()->saveSetting(setting);
}

bool samePixmap(const QLabel* label, const char* resource) {
    // The expected image is scaled the same way as the label's icon, to 16x16 with the aspect
    // ratio kept and smooth scaling, so equal images mean the same resource.
    const QImage expected = QPixmap(QStringLiteral(":/icons/resources/icons/%1").arg(resource))
                                .scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                                .toImage();
    return label->pixmap().toImage() == expected;
}

}  // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

  private:
    template <typename T>
    T* child(const char* name) {
        // Looks the widget up by object name anywhere in the window, including inside tabs and
        // menus it owns.
        return _window->findChild<T*>(QString::fromLatin1(name));
    }

    // Adds a tab for an empty server setting without logging on. The session name is both the tab
    // text and the key that events are routed by.
    ExplorerTab* addTab(const QString& sessionName) {
        auto* tabs = child<QTabWidget>("tabs");
        auto* tab = new ExplorerTab(ServerSetting(), sessionName, tabs);
        tabs->addTab(tab, sessionName);
        return tab;
    }

    std::unique_ptr<MainWindow> _window;

  private slots:
    void init() {
        saveServers({});
        _window = std::make_unique<MainWindow>();
        _window->resize(800, 500);
        _window->show();
    }

    // Destroys the window after each test, so tabs, menus and open boxes do not leak into the next
    // test.
    void cleanup() { _window.reset(); }

    void startSize_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QSize>("size");
        // startSize takes two thirds of each side, rounded to nearest: 1919 gives 1279.3, so 1279,
        // and 1040 gives 693.3, so 693. The area's offset is ignored (1500 and 999 give 1000 and
        // 666). 1366 gives 910.7, so 911. The tiny case gives 1 and 2.
        QTest::newRow("two thirds, rounded") << QRect(0, 0, 1919, 1040) << QSize(1279, 693);
        QTest::newRow("offset area") << QRect(100, 30, 1500, 999) << QSize(1000, 666);
        QTest::newRow("small laptop") << QRect(0, 0, 1366, 741) << QSize(911, 494);
        QTest::newRow("tiny") << QRect(0, 0, 1, 3) << QSize(1, 2);
    }

    void startSize() {
        QFETCH(QRect, available);
        QFETCH(QSize, size);
        QCOMPARE(MainWindow::startSize(available), size);
    }

    // Without a remembered geometry the window opens at two thirds of the screen, centred.
    void firstStartIsCentred() {
        // Removing the state file leaves no remembered geometry, so restoreWindowState falls back
        // to startSize.
        QFile::remove(MainWindow::windowStateFilePath());
        MainWindow window;
        window.restoreWindowState();
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // expandedTo keeps each side at least the minimum size hint, because the window never
        // shrinks below it even on a small screen.
        QCOMPARE(window.size(),
                 MainWindow::startSize(available).expandedTo(window.minimumSizeHint()));
        const QPoint offset = window.geometry().center() - available.center();
        // The centres may differ by 2 pixels in total, allowing for rounding odd sizes.
        QVERIFY2(offset.manhattanLength() <= 2,
                 qPrintable(QStringLiteral("%1,%2").arg(offset.x()).arg(offset.y())));
    }

    void newServerName_data() {
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("proposed");
        // The lowest free number after "Server " is proposed. "server 1" takes no number because
        // case matters, and the menu's other entries and the empty string take none either.
        QTest::newRow("none") << QStringList{} << "Server 1";
        QTest::newRow("gap") << QStringList{"Server 1", "Server 3"} << "Server 2";
        QTest::newRow("case matters") << QStringList{"server 1"} << "Server 1";
        QTest::newRow("menu entries")
            << QStringList{"Add new server", "Manage servers", "", "Server 1", "Server 2"}
            << "Server 3";
    }

    void newServerName() {
        QFETCH(QStringList, taken);
        QFETCH(QString, proposed);
        QCOMPARE(MainWindow::proposeServerName(taken), proposed);
    }

    void startsWithoutConnection() {
        QCOMPARE(_window->windowTitle(), QStringLiteral("Tarnwick FTP"));
        QVERIFY(!child<QToolButton>("uploadButton")->isEnabled());
        QVERIFY(!child<QAction>("downloadAction")->isEnabled());
        QCOMPARE(child<QToolButton>("connectButton")->text(), QStringLiteral("Connect"));
        QCOMPARE(child<QLabel>("connectionState")->text(), QStringLiteral("Not connected"));
        QCOMPARE(child<QLabel>("downloadSpeed")->text(), QStringLiteral("   0.00 MB/s"));
        QCOMPARE(child<QLabel>("uploadSpeed")->text(), QStringLiteral("   0.00 MB/s"));

        auto* hint = child<QLabel>("hint");
        auto* tabs = child<QTabWidget>("tabs");
        QVERIFY(hint->isVisible());
        // The hint sits centred in the tab area, with each half computed by integer division.
        QCOMPARE(hint->pos(), QPoint((tabs->width() - hint->width()) / 2,
                                     (tabs->height() - hint->height()) / 2));
    }

    void connectMenuWithoutServers() {
        // connectMenuWillShow fills the menu's entries, as it would just before the menu opens.
        _window->connectMenuWillShow();
        auto* menu = child<QMenu>("connectMenu");
        QCOMPARE(menuTexts(menu), (QStringList{"Add new server", "Manage servers", "--"}));
        // Manage servers, at index 1, is disabled while no server is saved.
        QVERIFY(!menu->actions().at(1)->isEnabled());
    }

    void connectMenuListsServersInCodeOrder() {
        saveServers({"b", "B", "a", "Server 1"});
        auto* menu = child<QMenu>("connectMenu");
        _window->connectMenuWillShow();
        // Calling it twice rebuilds the list rather than appending to it, so each server appears
        // once.
        _window->connectMenuWillShow();  // rebuilt, not appended
        // Servers follow the fixed entries in code-point order, where capitals come before lower
        // case: B and Server 1 come before a and b.
        QCOMPARE(menuTexts(menu), (QStringList{"Add new server", "Manage servers", "--", "B",
                                               "Server 1", "a", "b"}));
        QVERIFY(menu->actions().at(1)->isEnabled());
    }

    void speedArrows() {
        _window->speedEvent(QStringLiteral("    0.00 B/s"), QStringLiteral("   1.50 KB/s"));
        QCOMPARE(child<QLabel>("downloadSpeed")->text(), QStringLiteral("    0.00 B/s"));
        QCOMPARE(child<QLabel>("uploadSpeed")->text(), QStringLiteral("   1.50 KB/s"));
        // A download of "    0.00 B/s" shows the inactive arrow, while any upload speed other than
        // zero shows the active one.
        QVERIFY(samePixmap(child<QLabel>("downloadArrow"), "downArrow_inactive.png"));
        QVERIFY(samePixmap(child<QLabel>("uploadArrow"), "upArrow.png"));

        _window->speedEvent(QStringLiteral("  10.00 MB/s"), QStringLiteral("  100.00 B/s"));
        QVERIFY(samePixmap(child<QLabel>("downloadArrow"), "downArrow.png"));
        // " 0.00 " is looked for with the blanks on both sides: 100.00 is traffic.
        QVERIFY(samePixmap(child<QLabel>("uploadArrow"), "upArrow.png"));
    }

    void fileEntryCounts() {
        auto* state = child<QLabel>("connectionState");
        auto* count = child<QLabel>("fileCount");
        auto* download = child<QAction>("downloadAction");
        // The status texts are padded with two blanks on each side. One gives the singular form,
        // and no selection leaves the count label empty.
        const struct {
            int total, selected;
            const char *state, *count;
        } cases[] = {
            {5, 2, "  5 items  ", "  2 items selected  "},
            {1, 1, "  1 item  ", "  1 item selected  "},
            {0, 0, "  0 items  ", ""},
        };
        for (const auto& c : cases) {
            _window->updateFileEntryCount(c.total, c.selected);
            QCOMPARE(state->text(), QLatin1String(c.state));
            QCOMPARE(count->text(), QLatin1String(c.count));
            // The download action is enabled only while something is selected.
            QCOMPARE(download->isEnabled(), c.selected > 0);
        }
        // A negative total clears both labels whatever is selected.
        _window->updateFileEntryCount(-1, 3);
        QCOMPARE(state->text(), QString());
        QCOMPARE(count->text(), QString());
        // fileItemSelected enables the download action directly.
        _window->fileItemSelected();
        QVERIFY(download->isEnabled());
    }

    void eventsForUnknownSessionsAreDropped() {
        // No tab has the session ghost, so every slot below must drop its event without opening a
        // tab.
        TaskInfo info;
        info.sessionName = QStringLiteral("ghost");
        _window->taskUpdateEvent(info);
        _window->logEvent(QStringLiteral("ghost"), QStringLiteral("line\n"));
        _window->listDirEvent(QStringLiteral("ghost"), QStringLiteral("/"), QString(), QString());
        // ConnectionFlow is found as the window's child and receives the log-on event directly.
        _window->findChild<ConnectionFlow*>()->logonEvent(QStringLiteral("ghost"), QString(),
                                                          12345);
        _window->refreshDirEvent(QStringLiteral("ghost"));
        QCOMPARE(child<QTabWidget>("tabs")->count(), 0);
    }

    void eventsReachTheTabOfTheirSession() {
        ExplorerTab* first = addTab(QStringLiteral("s1"));
        // Two tabs whose session names differ only by a suffix. Routing matches the whole name and
        // its case, so the "S1 (1)" line goes nowhere.
        ExplorerTab* second = addTab(QStringLiteral("s1 (1)"));
        _window->logEvent(QStringLiteral("s1 (1)"), QStringLiteral("one\ntwo\n"));
        _window->logEvent(QStringLiteral("S1 (1)"), QStringLiteral("wrong case\n"));
        // One event with two lines becomes two rows in the log of the second tab.
        QCOMPARE(second->logView()->model()->rowCount(), 2);
        QCOMPARE(first->logView()->model()->rowCount(), 0);

        // startTabLoading puts a widget at the left of tab 1. A listing for that session removes
        // it and sets an icon in its place.
        _window->startTabLoading(1);
        auto* tabs = child<QTabWidget>("tabs");
        QVERIFY(tabs->tabBar()->tabButton(1, QTabBar::LeftSide) != nullptr);
        _window->listDirEvent(QStringLiteral("s1 (1)"), QStringLiteral("/pub"), QString(),
                              QString());
        QCOMPARE(tabs->tabBar()->tabButton(1, QTabBar::LeftSide), nullptr);
        QVERIFY(!tabs->tabIcon(1).isNull());
    }

    void failedLogonClosesItsTab() {
        // Nothing listens on port 1 of the loopback address: the logon fails at once.
        ServerSetting server;
        server.name = QStringLiteral("nowhere");
        server.remoteHost = QStringLiteral("127.0.0.1");
        server.remotePort = 1;
        server.sslMode = 0;
        server.dontPromptInsecureConnection = true;
        server.downloadFolder = QDir::tempPath();
        Controller::instance()->addServerSetting(server);
        QString shown;
        answerNextMessageBox([&](QMessageBox* box) {
            shown = box->text();
            press(box, QMessageBox::Ok);
        });
        _window->openServer(QStringLiteral("nowhere"));
        // While the log-on runs, the tab reads Connecting and the empty-window hint is hidden.
        QCOMPARE(child<QTabWidget>("tabs")->tabText(0), QStringLiteral("Connecting"));
        QVERIFY(!child<QLabel>("hint")->isVisible());
        // Once the failure's box is answered, the tab closes, and the hint and "Not connected"
        // come back.
        QTRY_COMPARE_WITH_TIMEOUT(child<QTabWidget>("tabs")->count(), 0, 30000);
        QVERIFY(!shown.isEmpty());
        QVERIFY(child<QLabel>("hint")->isVisible());
        QCOMPARE(child<QLabel>("connectionState")->text(), QStringLiteral("Not connected"));
    }

    void addNewServerThroughTheEditor() {
        saveServers({"Server 1"});
        // The editor proposes Server 2 because Server 1 is taken. A host and a download folder are
        // filled in before accept.
        answerNextDialog<EditConnctionDialog>([](EditConnctionDialog* editor) {
            QCOMPARE(editor->findChild<QLineEdit*>("name")->text(), QStringLiteral("Server 2"));
            editor->findChild<QLineEdit*>("host")->setText(QStringLiteral("ftp.example.org"));
            editor->findChild<QLineEdit*>("downloadFolder")->setText(QDir::tempPath());
            editor->accept();
        });
        _window->addNewConnection();
        const ServerSetting saved = Controller::instance()->serverSetting("Server 2");
        QCOMPARE(saved.name, QStringLiteral("Server 2"));
        QCOMPARE(saved.remoteHost, QStringLiteral("ftp.example.org"));
        _window->connectMenuWillShow();
        QVERIFY(menuTexts(child<QMenu>("connectMenu")).contains("Server 2"));

        // Cancel saves nothing.
        answerNextDialog<EditConnctionDialog>(
            [](EditConnctionDialog* editor) { editor->reject(); });
        _window->addNewConnection();
        // Still two entries, Server 1 and Server 2, after the cancelled editor.
        QCOMPARE(Controller::instance()->serverSettings().size(), 2);
    }

    void settingsDialogSwitchesTheLanguage() {
        answerNextDialog<SettingsDialog>([](SettingsDialog* dialog) {
            // Index 1 of the combo selects Chinese. The connect button follows the table at once.
            dialog->findChild<QComboBox*>("language")->setCurrentIndex(1);
            dialog->accept();
        });
        _window->settings();
        QCOMPARE(Translator::instance().language(), 1);
        QCOMPARE(child<QToolButton>("connectButton")->text(), uiText("TB_Connect"));
        QVERIFY(child<QToolButton>("connectButton")->text() != QStringLiteral("Connect"));
        // The choice is saved as well, so the Controller reports index 1.
        QCOMPARE(Controller::instance()->languageIndex(), 1);

        answerNextDialog<SettingsDialog>([](SettingsDialog* dialog) {
            dialog->findChild<QComboBox*>("language")->setCurrentIndex(0);
            dialog->accept();
        });
        _window->settings();
        QCOMPARE(child<QToolButton>("connectButton")->text(), QStringLiteral("Connect"));
    }

    void brokenSettingsFile_data() {
        QTest::addColumn<bool>("startEmpty");
        QTest::newRow("quit") << false;
        QTest::newRow("start with empty settings") << true;
    }

    void brokenSettingsFile() {
        QFETCH(bool, startEmpty);
        const QString path = Controller::settingsFilePath();
        // The JSON is cut short: the array and the object are never closed.
        const QByteArray broken = "{\"FtpConfigs\": [ {\"Name\": \"x\" ";
        {
            // The QFile closes at the end of its block, which flushes the bytes before
            // loadSettingsFile reads them.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(broken);
        }
        QString reason;
        try {
            // A broken file makes loadSettingsFile throw a MyException whose text starts with
            // "settings: ".
            Controller::instance()->loadSettingsFile();
            QFAIL("a broken file loaded");
        } catch (const MyException& e) {
            reason = e.errorText;
        }
        QVERIFY(reason.startsWith("settings: "));

        QString informative;
        QStringList buttons;
        answerNextMessageBox([&](QMessageBox* box) {
            informative = box->informativeText();
            for (QAbstractButton* button : box->buttons())
                buttons << button->text();
            box->findChild<QPushButton*>(startEmpty ? "startEmpty" : "quit")->click();
        });
        // The function returns true only when startEmpty is clicked. Its informative text must
        // name both the file path and the reason.
        QCOMPARE(MainWindow::recoverFromBrokenSettings(MyException(-1, reason)), startEmpty);
        QVERIFY(informative.contains(path));
        QVERIFY(informative.contains(reason));
        QVERIFY(buttons.contains("Start with empty settings"));
        QVERIFY(buttons.contains("Quit"));

        // These are the files beside the settings file whose names are its file name followed by
        // ".broken-".
        const QStringList aside =
            QDir(QFileInfo(path).path()).entryList({QFileInfo(path).fileName() + ".broken-*"});
        QFile current(path);
        QVERIFY(current.open(QIODevice::ReadOnly));
        // Quit leaves the file as it was and moves nothing aside.
        if (!startEmpty) {
            QCOMPARE(current.readAll(), broken);  // untouched
            QVERIFY(aside.isEmpty());
            return;
        }
        // Starting empty leaves an empty settings file and exactly one copy aside, named with an
        // 8-digit date and a 6-digit time.
        QCOMPARE(current.readAll(), QByteArray());
        QCOMPARE(aside.size(), 1);
        QVERIFY(QRegularExpression("\\.broken-\\d{8}-\\d{6}$").match(aside[0]).hasMatch());
        QFile kept(QFileInfo(path).dir().filePath(aside[0]));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), broken);
        // Removes the copy so that no aside file is left in the settings folder.
        QVERIFY(kept.remove());
        QVERIFY(Controller::instance()->serverSettings().isEmpty());
    }

    void movingAsideNeverOverwrites() {
        QTemporaryDir dir;
        const QString path = dir.filePath("FtpClient.json");
        // Both moves get the same timestamp, so the second name would clash with the first. Two
        // files afterwards show that the first was not overwritten.
        const QDateTime now = QDateTime::currentDateTime();
        for (const char* content : {"first", "second"}) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
            file.close();
            Controller::moveSettingsAside(path, now);
        }
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2);
        try {
            // Moving a file that does not exist throws, and the text names the file.
            Controller::moveSettingsAside(dir.filePath("missing"), now);
            QFAIL("moved a missing file");
        } catch (const MyException& e) {
            QVERIFY(e.errorText.contains("missing"));
        }
    }

    void reconnectDialogFollowsTheReportsAndStops() {
        auto* dialog = _window->findChild<ReconnectDialog*>();
        auto* retry = dialog->findChild<QLabel*>("retryValue");
        // The fourth and fifth arguments show as retry "n/m", and host and port as "host:port".
        _window->reconnectEvent("s", "127.0.0.1", 2121, 1, 3, 5, false);
        QVERIFY(dialog->isVisible());
        QCOMPARE(retry->text(), QStringLiteral("1/3"));
        QCOMPARE(dialog->findChild<QLabel*>("hostValue")->text(), QStringLiteral("127.0.0.1:2121"));
        _window->reconnectEvent("s", "127.0.0.1", 2121, 2, 3, 5, false);
        QCOMPARE(retry->text(), QStringLiteral("2/3"));
        // At attempt 3 of 3, the dialog hides and keeps showing 2/3.
        _window->reconnectEvent("s", "127.0.0.1", 2121, 3, 3, 5, false);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(retry->text(), QStringLiteral("2/3"));

        _window->reconnectEvent("s", "127.0.0.1", 2121, 1, 5, 5, false);
        // A true last argument hides the dialog, even in the middle of the retries.
        _window->reconnectEvent("s", "127.0.0.1", 2121, 2, 5, 5, true);
        QVERIFY(!dialog->isVisible());

        // Cancel: the engine's next report of that session is answered with stop.
        _window->reconnectEvent("s", "127.0.0.1", 2121, 1, 5, 5, false);
        QVERIFY(dialog->isVisible());
        dialog->reject();
        QVERIFY(!dialog->isVisible());
        // onReconnect writes its answer into answers[0]. Another session's report leaves 0, and
        // only the session whose dialog was cancelled gets 1.
        int32_t answers[1] = {0};
        Controller::instance()->onReconnect("other", "h", 21, 2, 5, 5, false, answers, 1);
        QCOMPARE(answers[0], 0);
        Controller::instance()->onReconnect("s", "h", 21, 2, 5, 5, false, answers, 1);
        QCOMPARE(answers[0], 1);
    }

    void settingsChangeClosesOnlyChangedConnections_data() {
        using Change = std::function<void(Setting&)>;
        QTest::addColumn<Change>("change");
        // listed joins the names of the tabs the question names with line feeds.
        QTest::addColumn<QString>("listed");  // the tabs the question names; empty: no question
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("left");
        const QStringList both{"A", "B"};
        const int close = QMessageBox::Close;
        QTest::newRow("time-outs")
            << Change([](Setting& s) { s.readTimeout += 5; }) << "" << close << both;
        QTest::newRow("a server with no tab")
            << Change([](Setting& s) { s.servers["C"].remotePort = 2121; }) << "" << close << both;
        QTest::newRow("remembered answer only")
            << Change([](Setting& s) { s.servers["A"].dontPromptInsecureConnection = true; }) << ""
            << close << both;
        QTest::newRow("open server deleted")
            << Change([](Setting& s) { s.servers.remove("A"); }) << "" << close << both;
        // A changed host of an open server asks first. Answering Close closes only A, and Cancel
        // keeps both tabs.
        QTest::newRow("open server's host, close")
            << Change([](Setting& s) { s.servers["A"].remoteHost = "b.example"; }) << "A" << close
            << QStringList{"B"};
        QTest::newRow("open server's host, cancel")
            << Change([](Setting& s) { s.servers["A"].remoteHost = "b.example"; }) << "A"
            << int(QMessageBox::Cancel) << both;
        // Changing two servers at once names both in one question, and closing takes both tabs.
        QTest::newRow("both servers, and the language") << Change([](Setting& s) {
            s.servers["A"].password = "new";
            s.servers["B"].downloadFolder = "/elsewhere";
            s.language = 1;
        }) << "A\nB" << close << QStringList{};
    }

    void settingsChangeClosesOnlyChangedConnections() {
        using Change = std::function<void(Setting&)>;
        QFETCH(Change, change);
        QFETCH(QString, listed);
        QFETCH(int, answer);
        QFETCH(QStringList, left);
        // The sizes as the window shows them now: a change would list the tabs again.
        Setting before = Controller::instance()->loadSetting();
        // There are three servers: A and B get open tabs and C has none.
        for (const char* name : {"A", "B", "C"}) {
            ServerSetting server;
            server.name = name;
            server.remoteHost = QStringLiteral("a.example");
            before.servers.insert(name, server);
        }
        auto* tabs = child<QTabWidget>("tabs");
        for (const char* name : {"A", "B"})
            tabs->addTab(new ExplorerTab(before.servers.value(name), name, tabs), name);
        // Passing the unchanged settings first gives the window the baseline that the change is
        // compared against.
        _window->settingChanged(before);  // the window's starting point

        Setting after = before;
        change(after);
        QString informative;
        // The returned handle is checked after settingChanged, where it still being set means no
        // box was answered.
        auto answering = answerNextMessageBox([&](QMessageBox* box) {
            informative = box->informativeText();
            press(box, static_cast<QMessageBox::StandardButton>(answer));
        });
        _window->settingChanged(after);
        if (answering) {
            // No question came (a modal box would have been answered before settingChanged
            // returned).
            answering->stop();
        }
        QCOMPARE(informative, listed);
        QStringList open;
        for (int i = 0; i < tabs->count(); ++i)
            open.append(tabs->tabText(i));
        QCOMPARE(open, left);
        // Restores English, which the last row switched away from.
        Translator::instance().setLanguage(0);
    }

    // A certificate refused in an open tab (a refresh, a task, a reconnection on their way)
    // brings the certificate dialog, never the engine's text; one dialog for the tab at a time.
    void certificateRefusalInAnOpenTab() {
        ServerSetting server;
        server.name = QStringLiteral("pinned");
        server.remoteHost = QStringLiteral("127.0.0.1");
        server.remotePort = 1;  // nothing listens: a new logon fails at once
        server.sslMode = 2;
        server.downloadFolder = QDir::tempPath();
        Controller::instance()->addServerSetting(server);
        auto* tabs = child<QTabWidget>("tabs");
        auto* tab = new ExplorerTab(server, server.name, tabs);
        tabs->addTab(tab, server.name);

        // The new certificate's hash is 64 b's and the trusted one 64 a's. The refusal puts both
        // into the engine's "certificate changed:" text.
        const QString sha(64, QLatin1Char('b'));
        const QString refusal =
            QStringLiteral(
                "certificate changed: {\"sha256\":\"%1\",\"trustedSha256\":\"%2\","
                "\"host\":\"127.0.0.1\",\"code\":18}")
                .arg(sha, QString(64, QLatin1Char('a')));
        int dialogs = 0;
        QStringList errorBoxes;
        // Every error box is recorded and accepted. None is expected while the dialog is declined.
        auto onError = [&] {
            return answerNextMessageBox([&](QMessageBox* box) {
                errorBoxes << box->text();
                box->accept();
            });
        };
        // While the dialog is open, a second refusal for the same session arrives as a task
        // update. It must not open another dialog before Cancel is clicked.
        auto cancelDialog = [&] {
            answerNextDialog<CertificateDialog>([&](CertificateDialog* dialog) {
                ++dialogs;
                // A second refusal meanwhile does not stack another dialog.
                TaskInfo task;
                task.sessionName = server.name;
                task.taskId = QStringLiteral("t2");
                task.state = TaskState::Ended;
                task.error = refusal;
                _window->taskUpdateEvent(task);
                dialog->findChild<QPushButton*>(QStringLiteral("cancel"))->click();
            });
        };

        cancelDialog();
        auto errors = onError();
        // The listing refusal opens one dialog, and the task refusal inside it adds none.
        _window->listDirEvent(server.name, QStringLiteral("/"), QString(), refusal);
        QCOMPARE(dialogs, 1);
        cancelDialog();
        TaskInfo task;
        task.sessionName = server.name;
        task.taskId = QStringLiteral("t1");
        task.state = TaskState::Ended;
        task.error = refusal;
        // After the first dialog has closed, a task's refusal opens a new one, so the count
        // reaches 2.
        _window->taskUpdateEvent(task);
        QCOMPARE(dialogs, 2);
        // The short wait lets a late error box still be recorded before the handler is stopped.
        QTest::qWait(50);
        errors->stop();
        QCOMPARE(errorBoxes, QStringList());
        // Declined: the tab stays as it was.
        QCOMPARE(tabs->indexOf(tab), 0);
        QCOMPARE(tab->sessionName(), server.name);

        // Trusted: the pin is saved and the tab logs on again (which fails here: no server).
        answerNextDialog<CertificateDialog>([](CertificateDialog* dialog) {
            dialog->findChild<QPushButton*>(QStringLiteral("trustAlways"))->click();
        });
        errors = onError();
        _window->listDirEvent(server.name, QStringLiteral("/"), QString(), refusal);
        QCOMPARE(Controller::instance()->serverSetting(server.name).trustedCertSha256, sha);
        QCOMPARE(tabs->tabText(tabs->indexOf(tab)), QStringLiteral("Connecting"));
        QTRY_COMPARE_WITH_TIMEOUT(tabs->count(), 0, 30000);
        QCOMPARE(errorBoxes.size(), 1);
        QVERIFY(!errorBoxes.constFirst().contains(QStringLiteral("sha256")));
    }

    void closingATabAsksFirst() {
        addTab(QStringLiteral("busy"));
        // A count is set first, so the close can be seen clearing it.
        _window->updateFileEntryCount(3, 1);
        QString informative;
        answerNextMessageBox([&](QMessageBox* box) {
            informative = box->informativeText();
            press(box, QMessageBox::Cancel);
        });
        _window->connectionCloseRequested(0);
        // Cancel leaves the tab open.
        QCOMPARE(child<QTabWidget>("tabs")->count(), 1);
        // The engine does not know the session, so it cannot say it is idle: warn.
        QCOMPARE(informative, uiText(QStringLiteral("LB_CloseSessionInfoText")));

        answerNextMessageBox([](QMessageBox* box) { press(box, QMessageBox::Close); });
        _window->connectionCloseRequested(0);
        QCOMPARE(child<QTabWidget>("tabs")->count(), 0);
        // Closing the last tab disables the download action and empties the selection count.
        QVERIFY(!child<QAction>("downloadAction")->isEnabled());
        QCOMPARE(child<QLabel>("fileCount")->text(), QString());
    }

    void closeAsksFirst() {
        QString question;
        QString informative;
        answerNextMessageBox([&](QMessageBox* box) {
            question = box->text();
            informative = box->informativeText();
            press(box, QMessageBox::Cancel);
        });
        // close() returns false when the question is cancelled, and the window stays visible.
        QVERIFY(!_window->close());
        QVERIFY(_window->isVisible());
        QCOMPARE(question, QStringLiteral("Do you want to close the application?"));
        // The close question has no informative text.
        QCOMPARE(informative, QString());

        answerNextMessageBox([](QMessageBox* box) { press(box, QMessageBox::Close); });
        QVERIFY(_window->close());
        QVERIFY(!_window->isVisible());
    }

    // A language switch keeps the connections and changes every text of the window at once,
    // the status bar and the tray menu included, both ways.
    void languageChangeRetranslates() {
        ExplorerTab* open = addTab(QStringLiteral("a"));
        _window->updateFileEntryCount(3, 1);
        Setting setting = Controller::instance()->loadSetting();
        // Any question during the switches would be rejected. The handle still being set
        // afterwards shows that none came.
        auto askedAnything = answerNextMessageBox([](QMessageBox* box) { box->reject(); });
        const auto header = [](QAbstractItemView* view, int column) {
            return view->model()->headerData(column, Qt::Horizontal).toString();
        };
        // Context menus are filled when they open; their entries belong to the widget.
        const auto menuTexts = [](QWidget* owner) {
            QStringList texts;
            for (QAction* action : owner->findChildren<QAction*>())
                texts << action->text();
            return texts;
        };
        // Switches to Chinese and back twice, so each direction is checked after an earlier switch
        // as well.
        for (const int language : {1, 0, 1, 0}) {
            setting.language = language;
            _window->settingChanged(setting);
            QCOMPARE(Translator::instance().language(), language);
            QCOMPARE(child<QToolButton>("connectButton")->text(), uiText("TB_Connect"));
            // The tooltip's %1 is filled with the shortcut Alt+C in every language.
            QCOMPARE(child<QToolButton>("connectButton")->toolTip(),
                     uiText("TT_Connect").arg(QStringLiteral("Alt+C")));
            QCOMPARE(child<QAction>("downloadAction")->toolTip(), uiText("TT_Download"));
            QCOMPARE(child<QLabel>("hint")->text(), uiText("LB_NotConnectedHintText"));
            QCOMPARE(child<QMenu>("trayMenu")->actions().at(0)->text(), uiText("ME_Show"));

            // The open tab and what it holds follow too.
            QCOMPARE(child<QLabel>("connectionState")->text(),
                     QStringLiteral("  %1  ").arg(uiText("LB_ItemCount").arg(3)));
            QCOMPARE(child<QLabel>("fileCount")->text(),
                     QStringLiteral("  %1  ").arg(uiText("LB_SelectedCountOne").arg(1)));
            QCOMPARE(open->bottomTabs()->tabText(0), uiText("LB_Logs"));
            QCOMPARE(open->bottomTabs()->tabText(1), uiText("LB_QueuedTasks"));
            QCOMPARE(open->bottomTabs()->tabText(2), uiText("LB_FinishedTasks"));
            FileExplorer* remote = open->remoteExplorer();
            QCOMPARE(header(remote->table(), MyFileTable::NameColumn), uiText("COL_Name"));
            QCOMPARE(header(remote->table(), MyFileTable::ModifiedColumn),
                     uiText("COL_DateModified"));
            QCOMPARE(remote->findChild<QToolButton*>(QStringLiteral("home"))->toolTip(),
                     uiText("TT_Home"));
            // Column 5 of the queued and finished task tables holds progress and result.
            QCOMPARE(header(open->queuedTasks()->table(), 5), uiText("COL_Progress"));
            QCOMPARE(header(open->finishedTasks()->table(), 5), uiText("COL_Result"));
            QVERIFY2(menuTexts(remote).contains(uiText("ME_CreateFolder")),
                     qPrintable(menuTexts(remote).join(QLatin1Char(','))));
            QVERIFY(menuTexts(open->queuedTasks()).contains(uiText("ME_CancelAll")));
            QVERIFY(menuTexts(open->finishedTasks()).contains(uiText("ME_RemoveAll")));
            QVERIFY(menuTexts(open).contains(uiText("ME_Copy")));
        }
        QCOMPARE(child<QTabWidget>("tabs")->indexOf(open), 0);
        QVERIFY(askedAnything);  // no question came up
        askedAnything->stop();

        // Without a tab the status bar says so in the language of the moment.
        _window->closeTab(0);
        for (const int language : {1, 0}) {
            setting.language = language;
            _window->settingChanged(setting);
            QCOMPARE(child<QLabel>("connectionState")->text(), uiText("LB_NotConnected"));
        }
        // The last switch was to English.
        QCOMPARE(child<QLabel>("connectionState")->text(), QStringLiteral("Not connected"));
    }

    void singleInstancePerSettingsFolder() {
        QTemporaryDir runtime;
        const QString settings = runtime.filePath(QStringLiteral("config/Tarnwick FTP"));
        // first holds the claim. Its raiseRequested fires when a later claim on the same folder
        // fails.
        auto first = std::make_unique<SingleInstance>(runtime.path(), settings);
        QSignalSpy raised(first.get(), &SingleInstance::raiseRequested);
        QVERIFY(first->claim());

        // A second start on the same folder, even spelt differently, asks the first to raise.
        SingleInstance second(runtime.path(), settings + QStringLiteral("/../Tarnwick FTP/"));
        QVERIFY(!second.claim());
        // The request arrives asynchronously, so the test waits up to 5 s and expects exactly one
        // raise.
        QVERIFY(raised.wait(5000));
        QCOMPARE(raised.count(), 1);

        // Another settings folder (the demo profile beside the real one) runs on its own.
        SingleInstance other(runtime.path(), runtime.filePath(QStringLiteral("demo")));
        // A different settings folder under the same runtime folder claims independently.
        QVERIFY(other.claim());

        // The folder is free again once the first one ends.
        first.reset();
        SingleInstance third(runtime.path(), settings);
        QVERIFY(third.claim());
    }

    void singleInstanceTakesOverADeadOnesLock() {
        QTemporaryDir runtime;
        const QString settings = runtime.filePath(QStringLiteral("config"));
        // The lock file is this socket path with ".lock" added.
        const QString socket = SingleInstance::socketPath(runtime.path(), settings);
        // A process that has ended left its lock and its socket file behind: a lock file of
        // this process with the ended one's number in it.
        QProcess ended;
        // /bin/true exits at once, which yields the id of a process that has ended.
        ended.start(QStringLiteral("/bin/true"));
        QVERIFY(ended.waitForStarted(5000));
        const qint64 endedPid = ended.processId();
        QVERIFY(ended.waitForFinished(5000));
        QFile lock(socket + QStringLiteral(".lock"));
        QByteArray content;
        {
            // QLockFile writes the file in its own format, starting with this process's id and a
            // line feed. The content is read while the lock is held, because releasing it removes
            // the file.
            QLockFile own(lock.fileName());
            QVERIFY(own.tryLock(0));
            QVERIFY(lock.open(QIODevice::ReadOnly));
            content = lock.readAll();
            lock.close();
        }
        const QByteArray ownPid = QByteArray::number(QCoreApplication::applicationPid());
        QVERIFY(content.startsWith(ownPid + "\n"));
        // Swaps this process's id for the ended process's id, then writes the file back as a
        // leftover lock.
        content.replace(0, ownPid.size(), QByteArray::number(endedPid));
        QVERIFY(lock.open(QIODevice::WriteOnly));
        lock.write(content);
        lock.close();
        // An empty file at the socket path, as the ended process would have left it.
        QFile stale(socket);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.close();

        SingleInstance instance(runtime.path(), settings);
        QSignalSpy raised(&instance, &SingleInstance::raiseRequested);
        // The claim takes over the lock and socket left behind. A later claim on the same folder
        // then fails and raises this instance.
        QVERIFY(instance.claim());
        SingleInstance later(runtime.path(), settings);
        QVERIFY(!later.claim());
        QVERIFY(raised.wait(5000));
    }

    void windowStateIsRemembered() {
        QFile::remove(MainWindow::windowStateFilePath());
        // Nothing stored yet: half of the screen, at least the minimum.
        {
            MainWindow fresh;
            fresh.restoreWindowState();
            const QSize half =
                MainWindow::startSize(QGuiApplication::primaryScreen()->availableGeometry());
            QCOMPARE(fresh.size(), half.expandedTo(fresh.minimumSizeHint()));
        }

        _window->setGeometry(40, 50, 700, 520);
        auto* tab = addTab(QStringLiteral("a"));
        auto* splitter = tab->findChild<QSplitter*>();
        QVERIFY(splitter);
        // Sets the splitter's division, which closing the window must store.
        splitter->setSizes({100, 300});
        const QByteArray splitterState = splitter->saveState();
        // Closing asks first. Answering Close lets close() succeed and write the state file.
        answerNextMessageBox([](QMessageBox* box) { press(box, QMessageBox::Close); });
        QVERIFY(_window->close());
        const QSettings stored(MainWindow::windowStateFilePath(), QSettings::IniFormat);
        QCOMPARE(stored.value(QStringLiteral("window/splitter")).toByteArray(), splitterState);

        MainWindow again;
        again.restoreWindowState();
        again.show();
        // The size is restored exactly.
        QCOMPARE(again.size(), QSize(700, 520));
        // The platform may move the window by its frame.
        QVERIFY((again.pos() - QPoint(40, 50)).manhattanLength() <= 8);

        // A tab opened later gets the remembered division.
        ServerSetting server;
        server.name = QStringLiteral("nowhere");
        server.remoteHost = QStringLiteral("127.0.0.1");
        server.remotePort = 1;
        server.dontPromptInsecureConnection = true;
        server.downloadFolder = QDir::tempPath();
        Controller::instance()->addServerSetting(server);
        // Answers the error box of the failed log-on to port 1.
        answerNextMessageBox([](QMessageBox* box) { press(box, QMessageBox::Ok); });
        again.openServer(QStringLiteral("nowhere"));
        // The division is read before the failure closes the tab.
        auto* opened = again.findChild<QTabWidget*>(QStringLiteral("tabs"))->widget(0);
        QCOMPARE(opened->findChild<QSplitter*>()->saveState(), splitterState);
        QTRY_COMPARE_WITH_TIMEOUT(again.findChild<QTabWidget*>(QStringLiteral("tabs"))->count(), 0,
                                  30000);
        answerNextMessageBox([](QMessageBox* box) { press(box, QMessageBox::Close); });
        again.close();
    }

    void noToolBarEntryOverflows_data() {
        QTest::addColumn<int>("language");
        QTest::newRow("English") << 0;
        QTest::newRow("Chinese") << 1;
    }

    void noToolBarEntryOverflows() {
        QFETCH(int, language);
        // The fonts the set-up installs, named, so the heights do not depend on which other
        // fonts a machine has for Chinese (each brings its own line height).
        const QStringList families = {QStringLiteral("DejaVu Sans"),
                                      QStringLiteral("Noto Sans CJK SC")};
        for (const QString& family : families) {
            QVERIFY2(QFontDatabase::hasFamily(family),
                     qPrintable(family + QStringLiteral(" is missing: scripts/setup-deps")));
        }
        const QFont previousFont = QApplication::font();
        QFont pinned = previousFont;
        pinned.setFamilies(families);
        // A pinned 9-point size keeps toolbar heights the same from machine to machine.
        pinned.setPointSize(9);
        QApplication::setFont(pinned);
        // The guard restores the font on every exit, including a failing check that returns early.
        const auto restoreFont = qScopeGuard([&] { QApplication::setFont(previousFont); });
        Setting setting = Controller::instance()->loadSetting();
        setting.language = language;
        _window->settingChanged(setting);
        // Half of a 1366x768 screen, and far less: the window keeps its minimum.
        for (const QSize asked : {QSize(683, 384), QSize(200, 150)}) {
            _window->resize(asked);
            // The loop waits until the resize has settled at or above the minimum, since the
            // window refuses anything smaller.
            QTRY_VERIFY(_window->height() >= _window->minimumSizeHint().height());
            QApplication::processEvents();
            auto* toolBar = child<QToolBar>("toolBar");
            for (QAction* action : toolBar->actions()) {
                if (action->isSeparator())
                    continue;
                QWidget* shown = toolBar->widgetForAction(action);
                QVERIFY2(shown && shown->isVisible(), qPrintable(action->text()));
                // Each entry's widget must sit entirely inside the toolbar. Qt's extension button
                // must be absent or hidden, so nothing has spilled over.
                QVERIFY(toolBar->rect().contains(shown->geometry()));
            }
            auto* overflow =
                toolBar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
            QVERIFY(!overflow || !overflow->isVisible());
        }
        // The minimum still fits a 1366x768 screen at twice the scale (683x384 logical pixels
        // less a panel and the title bar).
        QVERIFY2(_window->minimumSizeHint().height() <= 330,
                 qPrintable(QString::number(_window->minimumSizeHint().height())));
        // Back to English for the tests that follow.
        setting.language = 0;
        _window->settingChanged(setting);
    }

    void altCOpensTheConnectMenu() {
        _window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_window.get()));
        auto* menu = child<QMenu>("connectMenu");
        bool opened = false;
        // The check is queued before the key click because opening the menu may run its own event
        // loop. The timer then fires while the menu is open, and closes it.
        QTimer::singleShot(0, this, [&] {
            QTRY_VERIFY(menu->isVisible());
            opened = true;
            menu->close();
        });
        QTest::keyClick(_window.get(), Qt::Key_C, Qt::AltModifier);
        QTRY_VERIFY(opened);
        // Still so after the texts are set again (another language).
        _window->retranslateUi();
        QCOMPARE(child<QToolButton>("connectButton")->shortcut(),
                 QKeySequence(QStringLiteral("Alt+C")));
    }

    void ctrlQQuitsThroughTheQuestion() {
        _window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_window.get()));
        QString question;
        answerNextMessageBox([&](QMessageBox* box) {
            question = box->text();
            press(box, QMessageBox::Cancel);
        });
        QTest::keyClick(_window.get(), Qt::Key_Q, Qt::ControlModifier);
        // QTRY waits because the shortcut reaches the question only once events are processed.
        QTRY_COMPARE(question, QStringLiteral("Do you want to close the application?"));
        QVERIFY(_window->isVisible());
        // The offscreen platform gives the window back its activation after a modal box only
        // when asked.
        _window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_window.get()));
        answerNextMessageBox([](QMessageBox* box) { press(box, QMessageBox::Close); });
        QTest::keyClick(_window.get(), Qt::Key_Q, Qt::ControlModifier);
        QTRY_VERIFY(!_window->isVisible());
    }

    void speedsInTheFixedWidthFont() {
        const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // Both speed labels use the system's fixed-width font, so their padded values keep the
        // same width.
        QCOMPARE(child<QLabel>("downloadSpeed")->font().family(), fixed.family());
        QCOMPARE(child<QLabel>("uploadSpeed")->font().family(), fixed.family());
    }

    void messageBoxesHaveAFixedSize() {
        QList<QPair<QSize, QSize>> limits;
        QList<Qt::WindowFlags> flags;
        const auto look = [&](QMessageBox* box) {
            limits.append({box->minimumSize(), box->maximumSize()});
            flags.append(box->windowFlags());
            // The handler clicks Ok in the error box and Cancel in the question, whichever the box
            // has.
            box->button(box->standardButtons() & QMessageBox::Ok ? QMessageBox::Ok
                                                                 : QMessageBox::Cancel)
                ->click();
        };
        answerNextMessageBox(look);
        showErrorMessage(_window.get(), QStringLiteral("a long error text ").repeated(20));
        answerNextMessageBox(look);
        // Set 3 is the one with Yes, Yes all and Cancel, as in LocalisationTest.
        askQuestion(_window.get(), QString(), QStringLiteral("question?"), QStringLiteral("more"),
                    3);
        QCOMPARE(limits.size(), 2);
        for (int i = 0; i < limits.size(); ++i) {
            // Minimum equals maximum and is not empty, so the box cannot be resized. Neither the
            // maximize hint nor the minimize hint may be set.
            QCOMPARE(limits[i].first, limits[i].second);
            QVERIFY(!limits[i].first.isEmpty());
            QVERIFY(!(flags[i] & Qt::WindowMaximizeButtonHint));
            QVERIFY(!(flags[i] & Qt::WindowMinimizeButtonHint));
        }
    }
};

TARNWICK_TEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
