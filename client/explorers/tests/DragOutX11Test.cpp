// Dragging remote entries out of a tab in a real X session: a private Xvfb, a real pyftpdlib
// through the real engine, our DropTarget program as the file manager and xdotool as the
// user's hand. The files must land in the drop folder byte for byte and no marker folder may
// remain. Exits 77 when Xvfb or xdotool is missing or the X server does not start.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMouseEvent>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <functional>
#include <memory>

#include "explorers/ExplorerTab.h"
#include "explorers/FileExplorer.h"
#include "explorers/MyFileTable.h"
#include "explorers/TaskExplorer.h"
#include "explorers/tests/FtpServer.h"
#include "explorers/tests/TestFiles.h"
#include "shell/Controller.h"
#include "shell/Translator.h"
#include "shell/tests/ModalAnswer.h"
#include "shell/tests/TestHome.h"

extern char** environ;

namespace {

constexpr int kWaitMs = 30000;
// What the log says when a drop cannot be placed, and the message the tab shows for it.
const QString kNotPlaced = QStringLiteral("named no folder; nothing downloaded");
const QString kNoDragFolder = QStringLiteral("no folder for the drag could be made");

// Every file and folder under root: relative path → content ("<dir>" for folders).
QMap<QString, QByteArray> tree(const QString& root) {
    QMap<QString, QByteArray> entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        entries.insert(QDir(root).relativeFilePath(path),
                       it.fileInfo().isDir()         ? QByteArray("<dir>")
                       : f.open(QIODevice::ReadOnly) ? f.readAll()
                                                     : QByteArray("<unreadable>"));
    }
    return entries;
}

QStringList markersIn(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral("quillonsoft-*")},
                               QDir::AllEntries | QDir::NoDotAndDotDot);
}

// A private X server for the whole run; ends with the process.
class Xvfb {
  public:
    bool start() {
        int fds[2];
        if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty() || pipe(fds) != 0)
            return false;
        const std::string fd = std::to_string(fds[1]);
        const char* args[] = {"Xvfb",        "-displayfd", fd.c_str(), "-screen", "0",
                              "1280x800x24", "-nolisten",  "tcp",      nullptr};
        if (posix_spawnp(&_pid, "Xvfb", nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
            _pid = 0;
            return false;
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        for (int i = 0; i < 100 && number.find('\n') == std::string::npos; ++i) {
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buffer[16];
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            number.append(buffer, static_cast<size_t>(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos)
            return false;
        qputenv("DISPLAY", QByteArray(":") + QByteArray(number.c_str()).trimmed());
        return true;
    }
    ~Xvfb() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }

  private:
    pid_t _pid = 0;
};

// Counts the pointer moves with the left button down that reach a widget.
class MoveSpy : public QObject {
  public:
    int pressedMoves = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MouseMove &&
            (static_cast<QMouseEvent*>(event)->buttons() & Qt::LeftButton))
            ++pressedMoves;
        return false;
    }
};

}  // namespace

class DragOutX11Test : public QObject {
    Q_OBJECT

    std::unique_ptr<FtpServer> _server;
    std::unique_ptr<QTemporaryDir> _temp;
    std::unique_ptr<ExplorerTab> _tab;
    QString _session;
    QStringList _log;
    QStringList _markersSeen;
    int _listings = 0;

    FileExplorer* remote() const { return _tab->remoteExplorer(); }

    void selectNames(const QStringList& names) {
        MyFileTable* table = remote()->table();
        table->clearSelection();
        const auto& entries = remote()->entries();
        for (const QString& name : names) {
            for (int row = 0; row < static_cast<int>(entries.size()); ++row) {
                if (entries[static_cast<size_t>(row)].name == name)
                    table->selectionModel()->select(
                        table->model()->index(row, 1),
                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
            }
        }
        QCOMPARE(table->selectionModel()->selectedRows().size(), names.size());
    }

    QPoint rowCentre(const QString& name) {
        MyFileTable* table = remote()->table();
        const auto& entries = remote()->entries();
        for (int row = 0; row < static_cast<int>(entries.size()); ++row) {
            if (entries[static_cast<size_t>(row)].name == name)
                return table->viewport()->mapToGlobal(
                    table->visualRect(table->model()->index(row, 1)).center());
        }
        return {};
    }

    // Presses on the row of names.first() with names selected, drags onto a DropTarget in
    // mode serving folder and lets go once the target has answered a position. Returns the
    // target's report through lines; the drag call has returned when this returns.
    // Each move of the hand waits for the program to have taken the one before (X merges
    // pending pointer motions into one, and a drag starts only after two of them).
    // duringDrag runs once the drag has started; the drop waits until readyToDrop says so.
    void dragOut(const QStringList& names, const QString& mode, const QString& folder,
                 QStringList* lines, const std::function<void()>& duringDrag = {},
                 const std::function<bool()>& readyToDrop = {}) {
        selectNames(names);
        QProcess target;
        target.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        target.start(QStringLiteral(TARNWICK_DROPTARGET), {mode, folder, "650", "100"});
        connect(&target, &QProcess::readyReadStandardOutput, &target, [&] {
            while (target.canReadLine())
                lines->append(QString::fromUtf8(target.readLine()).trimmed());
        });
        QTRY_VERIFY_WITH_TIMEOUT(lines->contains("ready"), kWaitMs);
        const QPoint from = rowCentre(names.first());
        QVERIFY(!from.isNull());

        MoveSpy moves;
        remote()->table()->viewport()->installEventFilter(&moves);
        const QString tmp = QString::fromLocal8Bit(qgetenv("TMPDIR"));
        auto hand = [](const QStringList& steps) {
            QProcess::execute(QStringLiteral("xdotool"), steps);
        };
        auto pos = [](int x, int y) { return QStringList{QString::number(x), QString::number(y)}; };
        int stage = 0;
        QTimer driver;
        // The stages run inside the drag's own event loop once it has started.
        connect(&driver, &QTimer::timeout, &driver, [&] {
            if (stage == 0) {
                hand(QStringList{"mousemove"} + pos(from.x(), from.y()) +
                     QStringList{"mousedown", "1", "mousemove"} + pos(from.x() + 30, from.y() + 6));
                stage = 1;
            } else if (stage == 1 && moves.pressedMoves > 0) {
                hand(QStringList{"mousemove"} + pos(from.x() + 80, from.y() + 20));
                stage = 2;
            } else if (stage == 2 && !markersIn(tmp).isEmpty()) {
                if (duringDrag)
                    duringDrag();
                hand(QStringList{"mousemove"} + pos(800, 250));
                stage = 3;
            } else if (stage == 3 && lines->contains("position") &&
                       (!readyToDrop || readyToDrop())) {
                hand({"mousemove", "805", "255", "mouseup", "1"});
                stage = 4;
                driver.stop();
            }
        });
        driver.start(20);
        // Checked only between events of this loop, that is after the drag call returned.
        QTRY_VERIFY_WITH_TIMEOUT(target.state() == QProcess::NotRunning, kWaitMs);
        driver.stop();
        remote()->table()->viewport()->removeEventFilter(&moves);
        QCOMPARE(target.exitCode(), 0);
        for (const QString& line : *lines) {
            const qsizetype at = line.indexOf(QLatin1String("quillonsoft-"));
            if (at >= 0)
                _markersSeen << line.mid(at).section(QLatin1Char(' '), 0, 0);
        }
    }

  private slots:
    void initTestCase() {
        qRegisterMetaType<TaskInfo>("TaskInfo");
        Translator::instance().setLanguage(0);
        _server = std::make_unique<FtpServer>(QStringLiteral(TARNWICK_FTP_FIXTURES_DIR),
                                              QStringLiteral("pyftpdlib"));
        if (!_server->running())
            QSKIP(qPrintable(_server->problem()));
        writeFile(_server->home + "/a.txt", pattern(1536, 1));
        writeFile(_server->home + "/docs/inner.txt", pattern(70000, 2));
        writeFile(_server->home + "/b.bin", pattern(300000, 3));
        _temp = std::make_unique<QTemporaryDir>();
        // Marker folders go to a temporary folder of this test, so leftovers show.
        QDir(_temp->path()).mkpath(QStringLiteral("tmp"));
        QDir(_temp->path()).mkpath(QStringLiteral("downloads"));
        qputenv("TMPDIR", (_temp->path() + "/tmp").toUtf8());

        Controller* controller = Controller::instance();
        Setting setting = controller->loadSetting();
        setting.logLevel = 2;
        ServerSetting server;
        server.name = QStringLiteral("local");
        server.user = _server->user;
        server.password = _server->password;
        server.remoteHost = QStringLiteral("127.0.0.1");
        server.remotePort = _server->port;
        server.sslMode = 0;
        server.downloadFolder = _temp->path() + "/downloads";
        server.maxConnCnt = 2;
        setting.servers.insert(server.name, server);
        controller->saveSetting(setting);

        QSignalSpy logons(controller, &Controller::logonEvent);
        controller->logon(server.name);
        QTRY_VERIFY_WITH_TIMEOUT(!logons.isEmpty(), kWaitMs);
        QCOMPARE(logons[0][1].toString(), QString());
        _session = logons[0][0].toString();

        _tab = std::make_unique<ExplorerTab>(server, _session);
        _tab->setGeometry(0, 0, 600, 500);
        _tab->show();
        QVERIFY(QTest::qWaitForWindowExposed(_tab.get()));
        connect(controller, &Controller::listDirEvent, _tab.get(),
                [this](QString name, QString path, QString entries, QString error) {
                    if (name != _session)
                        return;
                    QVERIFY2(error.isEmpty(), qPrintable(error));
                    _tab->showListing(path, entries);
                    ++_listings;
                });
        connect(controller, &Controller::logEvent, _tab.get(), [this](QString name, QString msg) {
            if (name == _session)
                _log << msg;
        });
        connect(controller, &Controller::taskUpdateEvent, _tab.get(), [this](const TaskInfo& ti) {
            if (ti.sessionName == _session)
                _tab->taskUpdateEvent(ti);
        });
        controller->listDir(_session, QStringLiteral("/"));
        QTRY_VERIFY_WITH_TIMEOUT(_listings > 0, kWaitMs);
    }

    void cleanupTestCase() {
        if (!_session.isEmpty())
            Controller::instance()->logoff(_session);
        _tab.reset();
        _server.reset();
    }

    // A file manager that speaks X direct save names the folder; a file and a folder follow.
    // The drag offers direct save alone: a file manager that prefers a URL list (Thunar
    // does) would otherwise copy the marker folder itself into the folder it shows. Some
    // targets ask for the answer while the drag still moves, before naming a destination;
    // that early "E" must not stand against the drop.
    void directSave_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("early");
        QTest::newRow("as Thunar") << "directsave"
                                   << "";
        QTest::newRow("asked early, host in the URI") << "directsave-early"
                                                      << "early E";
        QTest::newRow("URI with a terminating null") << "directsave-nul"
                                                     << "";
    }

    void directSave() {
        QFETCH(QString, mode);
        QFETCH(QString, early);
        const QString folder = _temp->path() + "/dropped-" + QTest::currentDataTag();
        QVERIFY(QDir().mkpath(folder));
        QStringList lines;
        dragOut({"a.txt", "docs"}, mode, folder, &lines);
        const QString enter = lines.filter("enter").value(0);
        QVERIFY2(enter.contains("XdndDirectSave0") && !enter.contains("text/uri-list"),
                 qPrintable(lines.join('|')));
        if (!early.isEmpty())
            QVERIFY2(lines.contains(early), qPrintable(lines.join('|')));
        QVERIFY2(lines.filter(QRegularExpression("^directsave quillonsoft-\\d+ S$")).size() == 1,
                 qPrintable(lines.join('|')));
        const QMap<QString, QByteArray> expected{
            {"a.txt", pattern(1536, 1)}, {"docs", "<dir>"}, {"docs/inner.txt", pattern(70000, 2)}};
        QTRY_COMPARE_WITH_TIMEOUT(tree(folder), expected, kWaitMs);
        QCOMPARE(markersIn(_temp->path() + "/tmp"), QStringList());
        // The log shows downloads by their commands (what the remote case looks for).
        QTRY_VERIFY_WITH_TIMEOUT(!_log.filter("RETR").isEmpty(), kWaitMs);
    }

    // Every drag has a marker folder of its own.
    void oneMarkerPerDrag() {
        QVERIFY(_markersSeen.size() >= 2);
        QCOMPARE(QSet<QString>(_markersSeen.begin(), _markersSeen.end()).size(),
                 _markersSeen.size());
    }

    // A file manager without direct save finds nothing it takes (no URL to copy): the drop is
    // refused, and nothing lands in its folder or anywhere else.
    void fileManagerWithoutDirectSave() {
        const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        QVERIFY(QDir().mkpath(desktop));
        QStringList lines;
        dragOut({"b.bin"}, QStringLiteral("copy"), desktop, &lines);
        QVERIFY2(lines.contains("leave") && lines.filter("copied").isEmpty(),
                 qPrintable(lines.join('|')));
        QCOMPARE(tree(desktop), (QMap<QString, QByteArray>{}));
        QCOMPARE(markersIn(_temp->path() + "/tmp"), QStringList());
    }

    // A destination on another computer (a file manager showing a remote folder) is refused
    // with "E": nothing is downloaded and no folder is made.
    void remoteDestinationRefused() {
        const QString folder = _temp->path() + "/remote";
        QVERIFY(QDir().mkpath(folder));
        // Log lines are delivered in order: earlier downloads' lines are all in before this.
        Controller::instance()->writeLog(_session, 1, QStringLiteral("remote drop starts"));
        QTRY_VERIFY_WITH_TIMEOUT(!_log.filter("remote drop starts").isEmpty(), kWaitMs);
        _log.clear();
        QString shown;
        const QPointer<QTimer> answer = answerNextMessageBox([&](QMessageBox* box) {
            shown = box->text();
            press(box, QMessageBox::Ok);
        });
        QStringList lines;
        dragOut({"a.txt"}, QStringLiteral("directsave-remote"), folder, &lines);
        // The user is told where the drop went and why nothing came of it.
        QTRY_VERIFY_WITH_TIMEOUT(shown.contains(QLatin1String("not a folder on this computer")),
                                 kWaitMs);
        QVERIFY2(lines.filter(QRegularExpression("^directsave quillonsoft-\\d+ E$")).size() == 1,
                 qPrintable(lines.join('|')));
        // A log line written now arrives after the log lines of a download started by the drop.
        Controller::instance()->writeLog(_session, 1, QStringLiteral("remote drop checked"));
        QTRY_VERIFY_WITH_TIMEOUT(!_log.filter("remote drop checked").isEmpty(), kWaitMs);
        QCOMPARE(_log.filter("RETR"), QStringList());
        QCOMPARE(tree(folder), (QMap<QString, QByteArray>{}));
        QCOMPARE(markersIn(_temp->path() + "/tmp"), QStringList());
    }

    // The listing is refreshed into another folder while the drag runs: what was dragged is
    // downloaded all the same.
    void listingChangesDuringTheDrag() {
        const QString folder = _temp->path() + "/during";
        QVERIFY(QDir().mkpath(folder));
        QStringList lines;
        dragOut(
            {"a.txt"}, QStringLiteral("directsave"), folder, &lines,
            [this] { Controller::instance()->listDir(_session, QStringLiteral("/docs")); },
            [this] { return remote()->currentPath() == QLatin1String("/docs"); });
        QCOMPARE(remote()->currentPath(), QStringLiteral("/docs"));
        const QMap<QString, QByteArray> expected{{"a.txt", pattern(1536, 1)}};
        QTRY_COMPARE_WITH_TIMEOUT(tree(folder), expected, kWaitMs);
        const int before = _listings;
        Controller::instance()->listDir(_session, QStringLiteral("/"));
        QTRY_VERIFY_WITH_TIMEOUT(_listings > before && remote()->currentPath() == "/", kWaitMs);
    }

    // Taken by a window that says nowhere: nothing is downloaded, the log says why.
    void unlocatedDrop() {
        const QString folder = _temp->path() + "/elsewhere";
        QVERIFY(QDir().mkpath(folder));
        _log.clear();
        QString shown;
        const QPointer<QTimer> answer = answerNextMessageBox([&](QMessageBox* box) {
            shown = box->text();
            press(box, QMessageBox::Ok);
        });
        QStringList lines;
        dragOut({"a.txt"}, QStringLiteral("accept"), folder, &lines);
        QVERIFY(lines.contains("done"));
        QTRY_VERIFY_WITH_TIMEOUT(_log.filter(kNotPlaced).size() == 1, kWaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(shown, uiText(QStringLiteral("LB_DragOutNotPlaced")), kWaitMs);
        QCOMPARE(tree(folder), (QMap<QString, QByteArray>{}));
        QCOMPARE(markersIn(_temp->path() + "/tmp"), QStringList());
    }

    // A drag that ends without a drop leaves nothing behind and logs nothing.
    void cancelledDrag() {
        const QString folder = _temp->path() + "/refused";
        QVERIFY(QDir().mkpath(folder));
        _log.clear();
        QStringList lines;
        dragOut({"a.txt"}, QStringLiteral("refuse"), folder, &lines);
        QVERIFY2(lines.contains("leave"), qPrintable(lines.join('|')));
        QCOMPARE(markersIn(_temp->path() + "/tmp"), QStringList());
        // A log line written now would arrive after this marker line.
        Controller::instance()->writeLog(_session, 1, QStringLiteral("cancelled drag checked"));
        QTRY_VERIFY_WITH_TIMEOUT(!_log.filter("cancelled drag checked").isEmpty(), kWaitMs);
        QCOMPARE(_log.filter(kNotPlaced), QStringList());
        QCOMPARE(tree(folder), (QMap<QString, QByteArray>{}));
    }

    // Without a marker folder there is no drag: the log says so.
    void noClientNoDrag() {
        const QByteArray tmp = qgetenv("TMPDIR");
        const QString notAFolder = _temp->path() + "/file";
        writeFile(notAFolder, "x");
        qputenv("TMPDIR", notAFolder.toUtf8());
        _log.clear();
        bool told = false;
        const QPointer<QTimer> answer = answerNextMessageBox([&](QMessageBox* box) {
            told = !box->text().isEmpty();
            press(box, QMessageBox::Ok);
        });
        selectNames({"a.txt"});
        remote()->tableStartDrag(Qt::CopyAction);
        qputenv("TMPDIR", tmp);
        QVERIFY(told);
        QTRY_VERIFY_WITH_TIMEOUT(_log.filter(kNoDragFolder).size() == 1, kWaitMs);
    }
};

int main(int argc, char** argv) {
    if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        return 77;
    Xvfb xvfb;
    if (!xvfb.start())
        return 77;
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    TestHome home;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick FTP"));
    DragOutX11Test test;
    return QTest::qExec(&test, argc, argv);
}

#include "DragOutX11Test.moc"
