// The drag-out's shared block against a stand-in for the extension in another process: this
// binary re-run as "--extension MODE ..." opens the block and the lock by their names, checks
// what the program published and writes a destination as the extension does.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMessageBox>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <string>

#include "dialogs/AboutDialog.h"
#include "explorers/DragDropExtClient.h"
#include "explorers/MyTableView.h"
#include "explorers/TaskExplorer.h"
#include "shell/AboutLinks.h"
#include "shell/DragDropExt.h"
#include "shell/TaskInfo.h"
#include "shell/Translator.h"
#include "shell/tests/TestHome.h"

namespace {

constexpr char kMutex[] = "/ZederorIrividuvDragDropExtMutex";
constexpr char kMapping[] = "/ZederorIrividuvDragDropExtMapping";
constexpr size_t kSize = 65536;

// The stand-in extension. Modes:
//   write MARKER TEXT  checks the block holds MARKER as published (marker 1, state 1), then
//                      writes TEXT as the destination with state 2
//   fill MARKER TEXT   as write, but fills the rest of the block with 'a' and no ending null
//   hold MARKER TEXT   as write, then keeps the lock until its stdin closes (at most 20 s)
// Exit codes: 0 done, 2 no block or lock, 3 not what the program publishes, 4 lock not had.
int runExtension(int argc, char** argv) {
    if (argc != 5)
        return 2;
    const std::string mode = argv[2];
    const QString marker = QString::fromUtf8(argv[3]);
    const QString text = QString::fromUtf8(argv[4]);
    sem_t* sem = sem_open(kMutex, 0);
    const int fd = shm_open(kMapping, O_RDWR, 0);
    if (sem == SEM_FAILED || fd < 0)
        return 2;
    auto* block = static_cast<unsigned char*>(
        mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    if (block == MAP_FAILED)
        return 2;
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 5;
    if (sem_timedwait(sem, &deadline) != 0)
        return 4;
    auto* chars = reinterpret_cast<char16_t*>(block + 2);
    const QString published = QString::fromUtf16(chars);
    if (block[0] != 1 || block[1] != 1 || published != marker) {
        std::cerr << "published " << int(block[0]) << " " << int(block[1]) << " "
                  << published.toStdString() << "\n";
        sem_post(sem);
        return 3;
    }
    std::memcpy(chars, text.utf16(), static_cast<size_t>(text.size()) * 2);
    chars[text.size()] = u'\0';
    if (mode == "fill")
        std::memset(block + 2 + text.size() * 2, 'a',
                    kSize - 2 - static_cast<size_t>(text.size()) * 2);
    block[1] = 2;
    if (mode == "hold") {
        std::printf("held\n");
        std::fflush(stdout);
        for (int i = 0; i < 200 && std::fgetc(stdin) != EOF; ++i) {
        }
    }
    sem_post(sem);
    return 0;
}

int runStandIn(const QStringList& args, QByteArray* output = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(), QStringList{"--extension"} + args);
    p.closeWriteChannel();
    if (!p.waitForFinished(20000))
        return -1;
    if (output)
        *output = p.readAllStandardOutput();
    return p.exitCode();
}

bool shmExists(const char* name) {
    const int fd = shm_open(name, O_RDONLY, 0);
    if (fd >= 0)
        ::close(fd);
    return fd >= 0;
}

QStringList markersIn(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral("quillonsoft-*")},
                               QDir::Dirs | QDir::NoDotAndDotDot);
}

}  // namespace

class DragDropExtTest : public QObject {
    Q_OBJECT

    QTemporaryDir _temp;

  private slots:
    void initTestCase() { Translator::instance().setLanguage(0); }

    void init() {
        QVERIFY(_temp.isValid());
        qputenv("TMPDIR", _temp.path().toUtf8());
    }

    void publishesMarkerFolder() {
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        auto client = DragDropExtClient::create();
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        QVERIFY(client);
        const QString marker = client->markerFolder();
        QVERIFY(QFileInfo(marker).isDir());
        QCOMPARE(QFileInfo(marker).absolutePath(), QDir(_temp.path()).absolutePath());
        const QString name = QFileInfo(marker).fileName();
        QVERIFY(name.startsWith(QStringLiteral("quillonsoft-")));
        const qint64 number = name.mid(12).toLongLong();
        QVERIFY(number >= before * 10 && number <= after * 10 + 9);
        QCOMPARE(DragDropExtClient::markerPath("/t", 1700000000123, 7),
                 QStringLiteral("/t/quillonsoft-17000000001237"));

        // Nothing reported yet: no destination.
        QCOMPARE(client->readDropTarget(), QString());
        client.reset();
        QVERIFY(!QFileInfo::exists(marker));
        QVERIFY(!shmExists(kMapping));
    }

    void readDropTarget_data() {
        QTest::addColumn<QString>("reported");
        QTest::addColumn<QString>("target");
        const struct {
            const char* tag;
            const char* reported;
            const char* target;
        } cases[] = {
            {"desktop", "/home/a/Desktop/quillonsoft-1", "/home/a/Desktop/"},
            {"trailing separator", "/home/a/Desktop/quillonsoft-1/", "/home/a/Desktop/"},
            {"root folder", "/quillonsoft-1", ""},
            {"no separator", "quillonsoft-1", ""},
            {"only a separator", "/", ""},
            {"empty", "", ""},
            {"non-ASCII", "/home/a/下载/quillonsoft-1", "/home/a/下载/"},
        };
        for (const auto& c : cases)
            QTest::newRow(c.tag) << QString::fromUtf8(c.reported) << QString::fromUtf8(c.target);
    }

    void readDropTarget() {
        QFETCH(QString, reported);
        QFETCH(QString, target);
        auto client = DragDropExtClient::create();
        QVERIFY(client);
        QCOMPARE(runStandIn({"write", client->markerFolder(), reported}), 0);
        QCOMPARE(client->readDropTarget(), target);
    }

    void unterminatedDestinationEndsAtTheBlock() {
        auto client = DragDropExtClient::create();
        QVERIFY(client);
        // "/x/" followed by 'a' up to the last byte: the forced end cuts it there.
        QCOMPARE(runStandIn({"fill", client->markerFolder(), "/x/"}), 0);
        QCOMPARE(client->readDropTarget(), QStringLiteral("/x/"));
    }

    void lockHeldByTheExtension() {
        auto client = DragDropExtClient::create();
        QVERIFY(client);
        QProcess standIn;
        standIn.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        standIn.start(QCoreApplication::applicationFilePath(),
                      {"--extension", "hold", client->markerFolder(), "/d/quillonsoft-1"});
        QVERIFY(standIn.waitForReadyRead(20000));
        QCOMPARE(standIn.readLine(), QByteArray("held\n"));
        // The destination is there, but the lock is not had within its wait: nothing.
        QCOMPARE(client->readDropTarget(), QString());
        standIn.closeWriteChannel();
        QVERIFY(standIn.waitForFinished(20000));
        QCOMPARE(standIn.exitCode(), 0);
        QCOMPARE(client->readDropTarget(), QStringLiteral("/d/"));
    }

    void twoDragsInARow() {
        QString first;
        QString second;
        for (QString* marker : {&first, &second}) {
            auto client = DragDropExtClient::create();
            QVERIFY(client);
            *marker = client->markerFolder();
            QCOMPARE(runStandIn({"write", *marker, "/d/" + QFileInfo(*marker).fileName()}), 0);
            QCOMPARE(client->readDropTarget(), QStringLiteral("/d/"));
        }
        QVERIFY(first != second);
        QCOMPARE(markersIn(_temp.path()), QStringList());
    }

    void extensionSideReportsOnlyThePublishedMarker() {
        auto client = DragDropExtClient::create();
        QVERIFY(client);
        const QString marker = client->markerFolder();
        QVERIFY(!platform::reportMarkerCopy(_temp.path() + "/quillonsoft-0", "/e/quillonsoft-0"));
        QCOMPARE(client->readDropTarget(), QString());
        QVERIFY(platform::reportMarkerCopy(marker, "/d/x/" + QFileInfo(marker).fileName()));
        // The first report stands.
        QVERIFY(!platform::reportMarkerCopy(marker, "/e/" + QFileInfo(marker).fileName()));
        QCOMPARE(client->readDropTarget(), QStringLiteral("/d/x/"));
        client.reset();
        QVERIFY(!platform::reportMarkerCopy(marker, "/d/x/quillonsoft-1"));
    }

    void staleLockIsReplaced() {
        // A lock left taken by a program that ended while holding it.
        sem_unlink(kMutex);
        sem_t* stale = sem_open(kMutex, O_CREAT | O_EXCL, S_IRUSR | S_IWUSR, 0);
        QVERIFY(stale != SEM_FAILED);
        sem_close(stale);
        auto client = DragDropExtClient::create();
        QVERIFY(client);
        QCOMPARE(runStandIn({"write", client->markerFolder(), "/d/quillonsoft-1"}), 0);
        QCOMPARE(client->readDropTarget(), QStringLiteral("/d/"));
    }

    void noMarkerFolderNoClient() {
        // A temporary "folder" that is a file: no folder can be made in it (whoever runs this).
        const QString notAFolder = _temp.path() + "/file";
        QFile file(notAFolder);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        qputenv("TMPDIR", notAFolder.toUtf8());
        QCOMPARE(QDir::tempPath(), notAFolder);
        QVERIFY(!DragDropExtClient::create());
        QVERIFY(!shmExists(kMapping));
        QCOMPARE(markersIn(_temp.path()), QStringList());
    }

    void directSavePath_data() {
        QTest::addColumn<QByteArray>("uri");
        QTest::addColumn<QString>("path");
        const struct {
            const char* tag;
            const char* uri;
            const char* path;
        } cases[] = {
            {"no host", "file:///home/a/quillonsoft-1", "/home/a/quillonsoft-1"},
            {"localhost", "file://localhost/home/a/quillonsoft-1", "/home/a/quillonsoft-1"},
            {"this host", "file://HOST/home/a/quillonsoft-1", "/home/a/quillonsoft-1"},
            {"escaped", "file:///home/a/b%20c/%E4%B8%8B%E8%BD%BD/x", "/home/a/b c/下载/x"},
            {"surrounding blanks", " file:///d/x\r\n", "/d/x"},
            {"dot segments", "file:///d/e/../x", "/d/x"},
            {"another host", "file://elsewhere.example/d/x", ""},
            {"another scheme", "sftp://elsewhere/d/x", ""},
            {"the name offered", "quillonsoft-1", ""},
            {"a relative path", "file:d/x", ""},
            {"empty", "", ""},
        };
        for (const auto& c : cases)
            QTest::newRow(c.tag) << QByteArray(c.uri) << QString::fromUtf8(c.path);
    }

    void directSavePath() {
        QFETCH(QByteArray, uri);
        QFETCH(QString, path);
        char host[256] = {};
        QVERIFY(gethostname(host, sizeof host - 1) == 0);
        uri.replace("HOST", host);
        QCOMPARE(platform::directSavePath(uri), path);
        // Some file managers write the URI with the terminating null of a C string.
        QCOMPARE(platform::directSavePath(uri + QByteArray(1, '\0')), path);
    }

    // Without X direct save (here: no X connection) the drag carries the marker folder's URL
    // and the watcher finds the copy a file manager makes in a watched folder; a copy
    // elsewhere or the marker's own folder is not a destination.
    void watcherFindsTheCopy() {
        const QString watched = _temp.path() + "/watched";
        const QString elsewhere = _temp.path() + "/elsewhere";
        QVERIFY(QDir().mkpath(watched) && QDir().mkpath(elsewhere));
        auto client = DragDropExtClient::create({watched});
        QVERIFY(client);
        std::unique_ptr<QMimeData> data(client->createMimeData());
        QCOMPARE(data->urls(), QList<QUrl>{QUrl::fromLocalFile(client->markerFolder())});
        const QString name = QFileInfo(client->markerFolder()).fileName();
        QVERIFY(QDir(elsewhere).mkdir(name));
        client->waitForDrop(300);
        QCOMPARE(client->readDropTarget(), QString());
        QVERIFY(QDir(watched).mkdir(name));
        client->waitForDrop(20000);
        QCOMPARE(client->readDropTarget(), watched + "/");

        // A folder dropped into before is watched on later drags too.
        const QString remembered = _temp.path() + "/remembered";
        QVERIFY(QDir().mkpath(remembered));
        platform::rememberDropFolder(remembered);
        client.reset();  // one drag at a time: the shared block's names are per drag
        client = DragDropExtClient::create();
        QVERIFY(client);
        QVERIFY(QDir(remembered).mkdir(QFileInfo(client->markerFolder()).fileName()));
        client->waitForDrop(20000);
        QCOMPARE(client->readDropTarget(), remembered + "/");
    }

    // "Show in explorer" and "Report a bug" say so when nothing can show the folder or the
    // page: no file manager service (no session bus here) and an opener that fails (as
    // xdg-open does without a handler) or none at all. An opener that works says nothing.
    void desktopOpenerFailures_data() {
        QTest::addColumn<QString>("opener");  // the xdg-open script's body, or none
        QTest::addColumn<bool>("reported");
        QTest::newRow("opener fails") << "exit 3" << true;
        QTest::newRow("no opener") << "" << true;
        QTest::newRow("opener works") << "exit 0" << false;
    }

    void desktopOpenerFailures() {
        QFETCH(QString, opener);
        QFETCH(bool, reported);
        const QString bin = _temp.path() + "/bin";
        QVERIFY(QDir().mkpath(bin));
        const QString args = _temp.path() + "/opened";
        QFile::remove(args);
        if (!opener.isEmpty()) {
            QFile script(bin + "/xdg-open");
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> '%1'\n%2\n")
                             .arg(args, opener)
                             .toUtf8());
            script.close();
            QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        }
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", bin.toUtf8());
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        qunsetenv("BROWSER");
        qunsetenv("DEFAULT_BROWSER");

        QStringList shown;
        // The boxes are modal: read and close each from inside its own event loop.
        QTimer closer;
        connect(&closer, &QTimer::timeout, &closer, [&shown] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown << box->text();
                box->accept();
            }
        });
        closer.start(20);

        TaskExplorer tasks(nullptr, TaskExplorer::Finished);
        TaskInfo ti;
        ti.sessionName = QStringLiteral("s");
        ti.taskId = QStringLiteral("t1");
        ti.type = TaskKind::DownloadFile;
        ti.localPath = _temp.path() + "/got/file.txt";
        ti.remotePath = QStringLiteral("/file.txt");
        ti.state = TaskState::Ended;
        tasks.update(ti);
        tasks.table()->selectRow(0);
        tasks.openInExplorer();

        AboutDialog about;
        QPushButton* report = nullptr;
        for (QPushButton* button : about.findChildren<QPushButton*>())
            if (button->text() == uiText(QStringLiteral("LB_ReportBug")))
                report = button;
        QVERIFY(report && !report->text().isEmpty());
        report->click();

        // Both openers have ended (their processes are gone) before anything is judged.
        QTRY_VERIFY_WITH_TIMEOUT(qApp->findChildren<QProcess*>().isEmpty(), 20000);
        if (reported)
            QTRY_COMPARE_WITH_TIMEOUT(shown.size(), 2, 20000);
        closer.stop();
        qputenv("PATH", path);
        if (!reported) {
            QCOMPARE(shown, QStringList());
        } else {
            QStringList expected{uiText(QStringLiteral("LB_NoBrowser"))
                                     .arg(QString::fromLatin1(aboutLinks::kIssuePage)),
                                 uiText(QStringLiteral("LB_NoFileManager"))
                                     .arg(TaskExplorer::nativeLocalPath(ti.localPath))};
            shown.sort();
            expected.sort();
            QCOMPARE(shown, expected);
        }
        if (!opener.isEmpty()) {
            // Each URL reached the opener as one argument (the two ran side by side).
            QFile opened(args);
            QVERIFY(opened.open(QIODevice::ReadOnly));
            QStringList lines = QString::fromUtf8(opened.readAll()).split('\n', Qt::SkipEmptyParts);
            QCOMPARE(lines.removeAll(QStringLiteral("1")), 2);
            QStringList urls{
                QString::fromLatin1(aboutLinks::kIssuePage),
                QUrl::fromLocalFile(_temp.path() + "/got").toString(QUrl::FullyEncoded)};
            lines.sort();
            urls.sort();
            QCOMPARE(lines, urls);
        }
    }

    void registration() {
        QVERIFY(platform::registerDragDropExt(QStringLiteral("/opt/tarnwick")));
        const QSettings stored(platform::dragDropExtSettingsPath(), QSettings::IniFormat);
        QCOMPARE(stored.value("shellext/Enable").toInt(), 1);
        QCOMPARE(stored.value("shellext/ProgramDir").toString(), QStringLiteral("/opt/tarnwick"));
    }
};

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--extension") == 0)
        return runExtension(argc, argv);
    TestHome home;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick FTP"));
    DragDropExtTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "DragDropExtTest.moc"
