// Opens one connection tab on a real pyftpdlib for scripts/screenshot-tab: a few folders and
// files, one download and one upload finished, the log filled. Prints READY once all of that
// is on screen and quits by itself after two minutes (or when killed by the script).
//
//     explorers_screenshot en|zh [light|dark]
//                          [log|queued|finished|finished-menu|running|question|folder-question]
//
// running: two transfers at 21 % and 45 % in the queued list, with their bytes; finished:
// also a cancelled and a failed task, one verified by SHA-256 and one the rule skipped;
// question: the question about targets that exist, for a download of files that exist
// locally; folder-question: the same for a folder; finished-menu: the finished list with the
// failed task's context menu open.
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "explorers/ExplorerTab.h"
#include "explorers/FileExplorer.h"
#include "explorers/MyFileTable.h"
#include "explorers/MyTableView.h"
#include "explorers/TaskExplorer.h"
#include "explorers/tests/FtpServer.h"
#include "shell/Controller.h"
#include "shell/Translator.h"

namespace {

// Stages a connection tab for a screenshot: it starts a pyftpdlib server, fills its home with
// folders and files of fixed sizes, saves a server entry for it and logs on. The logon handler
// opens an ExplorerTab, and the first listing queues one real download and one real upload. Each
// log line and each task update calls announce, which waits until two tasks have finished and the
// log has a row. It then feeds made-up task updates through report, picks the bottom tab, prints
// READY after a delay and, in some modes, opens a context menu or starts a download that raises a
// question. All lambdas share tab, finished and ready by reference.
void writeFile(const QString& path, qint64 size) {
    // Parent folders are made first, so nested paths such as upload/notes.txt can be written; if
    // the file can't be opened, nothing is written and no error is reported.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(QByteArray(static_cast<int>(size), 'x'));
}

// Used only in dark mode, together with the Fusion style; the Disabled group gets its own colours
// so disabled text and buttons stay dimmer than enabled ones.
QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    p.setColor(QPalette::WindowText, QColor(0xe0, 0xe0, 0xe0));
    p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    p.setColor(QPalette::AlternateBase, QColor(0x2b, 0x2b, 0x2b));
    p.setColor(QPalette::Text, QColor(0xe0, 0xe0, 0xe0));
    p.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    p.setColor(QPalette::ButtonText, QColor(0xe0, 0xe0, 0xe0));
    p.setColor(QPalette::Highlight, QColor(0x2f, 0x65, 0xca));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::PlaceholderText, QColor(0x90, 0x90, 0x90));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    // HOME is pointed at a temporary folder before QApplication exists, so anything kept under the
    // home folder, the upload source and the download folder included, goes there and is removed
    // when main returns.
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick FTP"));
    const QStringList args = QApplication::arguments();
    // QStringList::value gives an empty string for a missing argument, so a bare run is English,
    // light and log; "zh" alone gives Chinese, light and log.
    const bool chinese = args.value(1) == QLatin1String("zh");
    const bool dark = args.value(2) == QLatin1String("dark");
    const QString bottom = args.value(3, QStringLiteral("log"));
    if (dark) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(darkPalette());
    }
    // The timer quits even if READY was never printed, so a stuck run ends on its own.
    QTimer::singleShot(120000, &app, &QApplication::quit);

    FtpServer server(QStringLiteral(TARNWICK_FTP_FIXTURES_DIR), QStringLiteral("pyftpdlib"));
    // Without a server there is nothing to show, so the run exits with 1 and the server's reason.
    if (!server.running()) {
        std::fprintf(stderr, "no server: %s\n", qPrintable(server.problem()));
        return 1;
    }
    const QString h = server.home;
    for (const char* dir : {"Documents", "Music", "Pictures", "backup-2024", "src"})
        QDir(h).mkpath(QString::fromUtf8(dir));
    writeFile(h + "/README.md", 4210);
    writeFile(h + "/release-notes.txt", 18734);
    writeFile(h + "/photo.jpg", 2345678);
    writeFile(h + "/archive.tar.gz", 15728640);
    writeFile(h + "/report.pdf", 734003);
    writeFile(h + "/setup.sh", 912);
    writeFile(h + "/data.json", 51234);
    // A file whose name is not ASCII, written with escapes.
    writeFile(h + QStringLiteral("/\u62a5\u544a.docx"), 45056);
    // The upload source lives in the temporary home, outside the download folder.
    writeFile(home.path() + "/upload/notes.txt", 3000);

    Controller* controller = Controller::instance();
    Setting setting = controller->loadSetting();
    // The same language value is applied to the Translator after saving, so the tab's texts match
    // the saved setting.
    setting.language = chinese ? 1 : 0;
    setting.logLevel = 2;
    setting.fileSizeFormat = 1;
    ServerSetting s;
    s.name = QStringLiteral("local pyftpdlib");
    s.user = server.user;
    s.password = server.password;
    s.remoteHost = QStringLiteral("127.0.0.1");
    s.remotePort = server.port;
    s.sslMode = 0;
    s.downloadFolder = home.path() + "/Downloads";
    // Created up front so downloads into it need no folder to be made first.
    QDir().mkpath(s.downloadFolder);
    setting.servers.insert(s.name, s);
    controller->saveSetting(setting);
    Translator::instance().setLanguage(setting.language);

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Tarnwick FTP"));
    auto* tabs = new QTabWidget(&window);
    window.setCentralWidget(tabs);
    window.statusBar()->showMessage(QStringLiteral(" "));
    window.setGeometry(0, 0, 1280, 800);
    // tab stays null until logon succeeds, and every handler checks it; ready makes announce act
    // only once.
    ExplorerTab* tab = nullptr;
    int finished = 0;
    bool ready = false;

    // Task updates as the engine sends them, for states a loopback transfer passes too fast
    // to be caught on a picture.
    auto report = [&](const QString& id, TaskKind type, const QString& local, const QString& remote,
                      int percent, int64_t speed, TaskState state, const QString& error,
                      const QString& verification = QString()) {
        TaskInfo ti;
        ti.sessionName = tab->sessionName();
        ti.taskId = id;
        ti.type = type;
        ti.localPath = local;
        ti.remotePath = remote;
        ti.percent = percent;
        (ti.downloads() ? ti.downloadSpeed : ti.uploadSpeed) = speed;
        ti.state = state;
        ti.error = error;
        ti.verification = verification;
        // Byte counts are set only for running tasks: 1 GiB for a download and 350 MiB for an
        // upload. For example, 21 % of 1073741824 gives 225485783 bytes done, and 45 % of
        // 367001600 gives 165150720.
        if (state == TaskState::Running) {
            ti.bytesTotal = ti.downloads() ? qint64(1) << 30 : qint64(350) << 20;
            ti.bytesDone = ti.bytesTotal * percent / 100;
        }
        ti.endTime = QDateTime::currentMSecsSinceEpoch();
        // Start is set nine seconds before end, so every made-up task shows the same duration.
        ti.startTime = ti.endTime - 9000;
        tab->taskUpdateEvent(ti);
    };
    const bool finishedList =
        bottom == QLatin1String("finished") || bottom == QLatin1String("finished-menu");
    auto stage = [&] {
        const QString downloads = s.downloadFolder;
        // The running tasks are reported first in every mode that uses them, so the finished modes
        // have queued rows to remove and end.
        if (bottom == QLatin1String("running") || finishedList) {
            report("run-1", TaskKind::DownloadFile, downloads + "/archive.tar.gz",
                   "/archive.tar.gz", 21, 1572864, TaskState::Running, {});
            report("run-2", TaskKind::UploadFile, home.path() + "/upload/video.mp4", "/video.mp4",
                   45, 3250585, TaskState::Running, {});
        }
        if (finishedList) {
            // The user cancels the first; the second fails on its own.
            TaskExplorer* queued = tab->queuedTasks();
            // Row 0 is removed from the queued list before run-1 is reported as ended with the
            // abort text, so the ABOR ending follows a cancellation.
            queued->table()->selectRow(0);
            queued->remove();
            report("run-1", TaskKind::DownloadFile, downloads + "/archive.tar.gz",
                   "/archive.tar.gz", 21, 0, TaskState::Ended,
                   "ftp: download file is interrupt by 'ABOR'");
            report("run-2", TaskKind::UploadFile, home.path() + "/upload/video.mp4", "/video.mp4",
                   45, 0, TaskState::Ended, "ftp: 552 quota exceeded");
            report("done-1", TaskKind::DownloadFile, downloads + "/release-notes.txt",
                   "/release-notes.txt", 100, 0, TaskState::Ended, {}, QStringLiteral("SHA-256"));
            report("done-2", TaskKind::DownloadFile, downloads + "/setup.sh", "/setup.sh", 100, 0,
                   TaskState::Ended, {}, QStringLiteral("skipped"));
        }
    };
    auto announce = [&] {
        // finished reaching 2 stands for the real download and upload queued on the first listing;
        // the empty log check keeps the picture from being taken before any log line arrives.
        if (ready || !tab || finished < 2 || tab->logView()->rowCount() == 0)
            return;
        ready = true;
        stage();
        // Bottom tab 2 holds finished tasks and 1 queued ones; log, question and folder-question
        // stay on 0.
        tab->bottomTabs()->setCurrentIndex(finishedList                                ? 2
                                           : bottom == "queued" || bottom == "running" ? 1
                                                                                       : 0);
        // Give the window a moment to paint, then tell the script.
        QTimer::singleShot(1500, &app, [] {
            std::printf("READY\n");
            std::fflush(stdout);
        });
        if (bottom == QLatin1String("finished-menu")) {
            // The menu opens 500 ms after staging, well before READY is printed at 1500 ms.
            QTimer::singleShot(500, &app, [&] {
                // The failed upload is the second row: select it and right-click it.
                MyTableView* table = tab->finishedTasks()->table();
                table->selectRow(1);
                const QRect row = table->visualRect(table->model()->index(1, 1));
                emit table->customContextMenuRequested(row.center());
            });
        }
        if (bottom == QLatin1String("folder-question")) {
            // The zero delay runs this after announce has returned, outside the handler that
            // called it.
            QTimer::singleShot(0, &app, [&] {
                // A local file under src makes the target folder exist locally, which is what
                // raises the folder question.
                writeFile(s.downloadFolder + "/src/main.c", 10);
                FileExplorer* remote = tab->remoteExplorer();
                // Every listed entry named src is added to the selection, using column 1 as in the
                // other selections.
                for (int row = 0; row < static_cast<int>(remote->entries().size()); ++row) {
                    if (remote->entries()[static_cast<size_t>(row)].name == QLatin1String("src"))
                        remote->table()->selectionModel()->select(
                            remote->table()->model()->index(row, 1),
                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
                }
                remote->download();
            });
        }
        if (bottom == QLatin1String("question")) {
            // The question runs its own loop; the script takes the picture while it is open.
            QTimer::singleShot(0, &app, [&] {
                // Both files get local copies before the download, so each target already exists.
                for (const char* name : {"README.md", "setup.sh"})
                    writeFile(s.downloadFolder + "/" + QString::fromUtf8(name), 10);
                FileExplorer* remote = tab->remoteExplorer();
                for (int row = 0; row < static_cast<int>(remote->entries().size()); ++row) {
                    const QString name = remote->entries()[static_cast<size_t>(row)].name;
                    if (name == QLatin1String("README.md") || name == QLatin1String("setup.sh"))
                        remote->table()->selectionModel()->select(
                            remote->table()->model()->index(row, 1),
                            QItemSelectionModel::Select | QItemSelectionModel::Rows);
                }
                remote->download();
            });
        }
    };
    QObject::connect(controller, &Controller::logonEvent, &window,
                     [&](QString name, QString error) {
                         // A failed logon ends the run with 1, since no tab can be shown.
                         if (!error.isEmpty()) {
                             std::fprintf(stderr, "logon: %s\n", qPrintable(error));
                             app.exit(1);
                             return;
                         }
                         tab = new ExplorerTab(s, name, tabs);
                         tabs->addTab(tab, name);
                         // refresh asks for a listing, which arrives through listDirEvent below.
                         tab->refresh();
                     });
    QObject::connect(controller, &Controller::listDirEvent, &window,
                     [&](QString name, QString path, QString entries, QString) {
                         if (!tab || name != tab->sessionName())
                             return;
                         // The check is made before showListing fills the entries, so the two real
                         // transfers are queued only on the first listing.
                         const bool first = tab->remoteExplorer()->entries().empty();
                         tab->showListing(path, entries);
                         if (first) {
                             controller->queueDownload(name, false, s.downloadFolder + "/photo.jpg",
                                                       "/photo.jpg");
                             controller->queueUpload(name, false, home.path() + "/upload/notes.txt",
                                                     "/notes.txt");
                         }
                     });
    QObject::connect(controller, &Controller::logEvent, &window, [&](QString name, QString msg) {
        if (tab && name == tab->sessionName()) {
            tab->logEvent(msg);
            // Log lines can be the last thing announce waits for, so each one checks again.
            announce();
        }
    });
    QObject::connect(controller, &Controller::taskUpdateEvent, &window, [&](const TaskInfo& ti) {
        if (!tab || ti.sessionName != tab->sessionName())
            return;
        tab->taskUpdateEvent(ti);
        // Only updates that report a finished task count towards the two announce needs.
        if (ti.finished())
            ++finished;
        announce();
    });
    window.show();
    controller->logon(s.name);
    const int rc = QApplication::exec();
    // The session is logged off only if logon succeeded and a tab was made.
    if (tab)
        controller->logoff(tab->sessionName());
    return rc;
}
