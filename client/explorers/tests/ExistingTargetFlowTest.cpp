// Targets that exist, against a real pyftpdlib through the real engine: the answers to the
// question reach the engine as rules and the files on disk show them (compared byte for
// byte), "apply to all", the default rule of the settings in place of the question, and how a
// finished task tells the way its file was checked.
#include <QApplication>
#include <QDir>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <map>
#include <memory>
#include <optional>

#include "explorers/ExplorerTab.h"
#include "explorers/FileExplorer.h"
#include "explorers/MyFileTable.h"
#include "explorers/TaskExplorer.h"
#include "explorers/tests/ExistingAnswer.h"
#include "explorers/tests/FtpServer.h"
#include "explorers/tests/TestFiles.h"
#include "shell/Controller.h"
#include "shell/Translator.h"
#include "shell/tests/TestHome.h"

namespace {

// Bound in milliseconds on every wait below: logons, listings, finished rows, and the deadlines of
// showOnDisk and waitFinished.
constexpr int kWaitMs = 30000;

// A file that cannot be opened reads as "<missing>", so a comparison against expected content
// fails and shows that marker instead of comparing equal to empty bytes.
QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Every file of a folder (not below it), name → content.
std::map<QString, QByteArray> filesIn(const QString& folder) {
    // An ordered map keyed by name, so two folders compare equal only when they hold the same set
    // of names with the same bytes; an extra or missing file fails the comparison.
    std::map<QString, QByteArray> files;
    // Regular files only, hidden ones included; subfolders and what lies below them are left out.
    for (const QFileInfo& info : QDir(folder).entryInfoList(QDir::Files | QDir::Hidden))
        files[info.fileName()] = readFile(info.filePath());
    return files;
}

// Replaces the selection with the rows of the given names, taking an entry's index in entries() as
// its model row; with a duplicate name the last match wins.
void selectNames(FileExplorer* explorer, const QStringList& names) {
    explorer->table()->clearSelection();
    const auto& entries = explorer->entries();
    for (const QString& name : names) {
        int row = -1;
        for (int i = 0; i < static_cast<int>(entries.size()); ++i) {
            if (entries[static_cast<size_t>(i)].name == name)
                row = i;
        }
        // On a name that is not listed, QVERIFY2 fails the test, names the file and returns from
        // this helper.
        QVERIFY2(row >= 0, qPrintable(name));
        // Selecting column 1 with the Rows flag selects the whole row.
        explorer->table()->selectionModel()->select(
            explorer->table()->model()->index(row, 1),
            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

}  // namespace

// Each slot drives one ExplorerTab on one logged-on session against one pyftpdlib server. QtTest
// runs the slots in declaration order and calls init before each, so every test starts with Ask as
// the default rule.
class ExistingTargetFlowTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<FtpServer> _server;
    std::unique_ptr<QTemporaryDir> _downloads;
    std::unique_ptr<ExplorerTab> _tab;
    QString _session;
    // Counts the listings of _session that have arrived; listAndWait compares against it to tell a
    // new listing from an old one.
    int _listings = 0;

    FileExplorer* remote() const { return _tab->remoteExplorer(); }

    // Waits for both a listing newer than the call and the explorer showing path: the count alone
    // could be satisfied by a listing of another folder.
    void listAndWait(const QString& path) {
        const int before = _listings;
        Controller::instance()->listDir(_session, path);
        QTRY_VERIFY_WITH_TIMEOUT(_listings > before && remote()->currentPath() == path, kWaitMs);
    }

    // Lists path until it shows what is on the server's disk: a listing a finished upload
    // asked for earlier may still arrive with the folder as it was.
    void showOnDisk(const QString& path) {
        // Both sides are sorted before comparing, and ".." is added because the explorer's listing
        // includes a parent entry that the disk does not have.
        QStringList onDisk =
            QDir(_server->home + path).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        onDisk << QStringLiteral("..");
        onDisk.sort();
        QDeadlineTimer deadline(kWaitMs);
        QStringList shown;
        // Lists at least once and repeats until the names match or the deadline passes; the
        // QCOMPARE after the loop then reports any difference left.
        do {
            listAndWait(path);
            shown.clear();
            for (const FileEntry& e : remote()->entries())
                shown << e.name;
            shown.sort();
        } while (shown != onDisk && !deadline.hasExpired());
        QCOMPARE(shown, onDisk);
    }

    // Waits until the finished list holds n records and returns their results.
    QStringList waitFinished(int n) {
        // Polls every 20 ms and returns every row's result, whether or not n was reached, so a
        // missing task shows as a shorter list in the caller's comparison.
        TaskExplorer* finished = _tab->finishedTasks();
        QDeadlineTimer deadline(kWaitMs);
        while (finished->table()->rowCount() < n && !deadline.hasExpired())
            QTest::qWait(20);
        QStringList results;
        for (int r = 0; r < finished->table()->rowCount(); ++r)
            results << finished->model()->index(r, TaskExplorer::ResultColumn).data().toString();
        return results;
    }

    QModelIndex finishedResult(int row) const {
        return _tab->finishedTasks()->model()->index(row, TaskExplorer::ResultColumn);
    }

    // Empties the finished list so the next waitFinished counts only the rows of the next
    // transfer.
    void clearFinished() {
        _tab->finishedTasks()->removeAll();
        QCOMPARE(_tab->finishedTasks()->table()->rowCount(), 0);
    }

    // Load, change, save: only the rule and the verification flag change. As
    // finishedRowsTellTheCheck shows, the verification flag reaches only sessions that log on
    // after the save.
    void setDefaultRule(ExistingRule rule, bool verify = true) {
        Setting setting = Controller::instance()->loadSetting();
        setting.existingFileRule = rule;
        setting.verifyTransfers = verify;
        Controller::instance()->saveSetting(setting);
    }

    // Empties the download folder and the server's "box" folder, and shows that folder.
    void freshFolders() {
        // Download folder and "box" are removed and made again empty; the closing showOnDisk
        // leaves the explorer showing the empty "box".
        QDir(_downloads->path()).removeRecursively();
        QDir().mkpath(_downloads->path());
        QDir(_server->home + "/box").removeRecursively();
        QDir(_server->home).mkpath(QStringLiteral("box"));
        showOnDisk("/box");
    }

  private slots:
    void initTestCase() {
        // The name registration lets TaskInfo travel in signal arguments and the signal spies
        // below.
        qRegisterMetaType<TaskInfo>("TaskInfo");
        Translator::instance().setLanguage(0);
        _server = std::make_unique<FtpServer>(QStringLiteral(TARNWICK_FTP_FIXTURES_DIR),
                                              QStringLiteral("pyftpdlib"));
        // Without a running server the whole test case is skipped with the reason the fixture
        // gives.
        if (!_server->running())
            QSKIP(qPrintable(_server->problem()));
        QDir(_server->home).mkpath(QStringLiteral("box"));

        _downloads = std::make_unique<QTemporaryDir>();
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
        server.downloadFolder = _downloads->path();
        server.maxConnCnt = 2;
        setting.servers.insert(server.name, server);
        controller->saveSetting(setting);

        // A logonEvent carries the session name in argument 0 and an error text in argument 1,
        // empty on success.
        QSignalSpy logons(controller, &Controller::logonEvent);
        controller->logon(server.name);
        QTRY_VERIFY_WITH_TIMEOUT(!logons.isEmpty(), kWaitMs);
        QCOMPARE(logons[0][1].toString(), QString());
        _session = logons[0][0].toString();

        _tab = std::make_unique<ExplorerTab>(server, _session);
        _tab->resize(1000, 700);
        _tab->show();
        ExplorerTab* tab = _tab.get();
        // Listings of this session go to the tab and raise _listings, which listAndWait waits on;
        // a listing error fails the test there.
        connect(controller, &Controller::listDirEvent, tab,
                [this](QString name, QString path, QString entries, QString error) {
                    if (name != _session)
                        return;
                    QVERIFY2(error.isEmpty(), qPrintable(error));
                    _tab->showListing(path, entries);
                    ++_listings;
                });
        // Task updates of this session feed the tab, whose finished list waitFinished reads.
        connect(controller, &Controller::taskUpdateEvent, tab, [this](const TaskInfo& ti) {
            if (ti.sessionName == _session)
                _tab->taskUpdateEvent(ti);
        });
    }

    // Tests that change the default rule do not leak it into the next test.
    void init() { setDefaultRule(ExistingRule::Ask); }

    // Logs off only when initTestCase got as far as a session; the tab is released before the
    // server.
    void cleanupTestCase() {
        if (!_session.isEmpty())
            Controller::instance()->logoff(_session);
        _tab.reset();
        _server.reset();
    }

    // The name Rename shows is the one the engine gives: the number before the last extension.
    void freeNames() {
        // freeName puts the number before the last extension. Example: "archive.tar.gz" becomes
        // "archive.tar (1).gz"; a leading dot alone is no extension, so ".profile" becomes
        // ".profile (1)".
        const struct {
            const char* name;
            QStringList taken;
            const char* free;
        } cases[] = {
            {"a.txt", {}, "a (1).txt"},
            {"a.txt", {"a (1).txt", "a (2).txt"}, "a (3).txt"},
            {"archive.tar.gz", {}, "archive.tar (1).gz"},
            {".profile", {}, ".profile (1)"},
            {"README", {}, "README (1)"},
            {"100%1 %2.txt", {}, "100%1 %2 (1).txt"},  // no placeholder is filled
        };
        // With "a (1).txt" and "a (2).txt" taken, the search goes on to "a (3).txt". The final
        // check shows that when every name is taken the result is an empty string.
        for (const auto& c : cases) {
            const QString free = ExistingTargetDialog::freeName(
                QString::fromUtf8(c.name), [&c](const QString& n) { return c.taken.contains(n); });
            QCOMPARE(free, QString::fromUtf8(c.free));
        }
        QCOMPARE(ExistingTargetDialog::freeName(QStringLiteral("x"),
                                                [](const QString&) { return true; }),
                 QString());
    }

    // One file that exists, each answer: what the dialog offers, and what is on disk after.
    void answersReachTheEngine() {
        // Contents of 100000, 300000 and 400000 bytes: the local one is shorter than the server's,
        // so Resume can continue it; the longer one exceeds it, so Resume is not offered.
        const QByteArray server = pattern(300000, 21);
        const QByteArray local = pattern(100000, 99);  // differs from the server's bytes
        const QByteArray longer = pattern(400000, 98);
        using Files = std::map<QString, QByteArray>;
        const struct {
            const char* name;
            bool upload;
            Files before;  // on the target side
            const char* option;
            bool resumeOffered;
            QString renameShown;  // the name the Rename option shows
            Files after;          // on the target side
            int tasks;            // finished tasks
        } cases[] = {
            {"rename",
             false,
             {{"f.bin", local}},
             "rename",
             true,
             "f (1).bin",
             {{"f.bin", local}, {"f (1).bin", server}},
             1},
            {"rename past a taken name",
             false,
             {{"f.bin", local}, {"f (1).bin", longer}},
             "rename",
             true,
             "f (2).bin",
             {{"f.bin", local}, {"f (1).bin", longer}, {"f (2).bin", server}},
             1},
            {"skip", false, {{"f.bin", local}}, "skip", true, "f (1).bin", {{"f.bin", local}}, 0},
            // Continued, not fetched again: the local bytes stay in front of the server's rest.
            {"resume",
             false,
             {{"f.bin", local}},
             "resume",
             true,
             "f (1).bin",
             {{"f.bin", local + server.mid(local.size())}},
             1},
            {"overwrite a longer target",
             false,
             {{"f.bin", longer}},
             "overwrite",
             false,
             "f (1).bin",
             {{"f.bin", server}},
             1},
            {"rename on the server",
             true,
             {{"f.bin", local}},
             "rename",
             true,
             "f (1).bin",
             {{"f.bin", local}, {"f (1).bin", server}},
             1},
            {"skip on the server",
             true,
             {{"f.bin", local}},
             "skip",
             true,
             "f (1).bin",
             {{"f.bin", local}},
             0},
            {"resume on the server",
             true,
             {{"f.bin", server.left(120000)}},
             "resume",
             true,
             "f (1).bin",
             {{"f.bin", server}},
             1},
        };
        // Each case starts from empty folders, writes the source file on its own side and the
        // clashing files on the target side, then relists "box" so the explorer knows the names it
        // selects or compares.
        for (const auto& c : cases) {
            freshFolders();
            QTemporaryDir source;
            const QString targetDir = c.upload ? _server->home + "/box" : _downloads->path();
            if (c.upload)
                writeFile(source.path() + "/f.bin", server);
            else
                writeFile(_server->home + "/box/f.bin", server);
            for (const auto& [name, data] : c.before)
                writeFile(targetDir + "/" + name, data);
            showOnDisk("/box");

            QStringList offered;
            bool resumeOffered = false;
            QString renameText;
            QString headline;
            // The lambda fills these locals by reference while the dialog is open; the dialog is
            // then answered with the case's option.
            QPointer<QTimer> answering = answerNextExisting(
                QString::fromUtf8(c.option), false, [&](ExistingTargetDialog* d) {
                    offered = offeredOptions(d);
                    resumeOffered =
                        d->findChild<QRadioButton*>(QStringLiteral("resume"))->isEnabled();
                    renameText = d->findChild<QRadioButton*>(QStringLiteral("rename"))->text();
                    headline = d->findChild<QLabel*>(QStringLiteral("headline"))->text();
                });
            if (c.upload) {
                remote()->uploadFiles({source.path() + "/f.bin"});
            } else {
                selectNames(remote(), {"f.bin"});
                remote()->download();
            }
            // Not asked: the answer must not wait for a later test's dialog.
            if (answering)
                answering->stop();
            // An empty list means no dialog was shown at all.
            QVERIFY2(!offered.isEmpty(), c.name);
            QCOMPARE(offered, (QStringList{"overwrite", "resume", "rename", "skip"}));
            QCOMPARE(headline, QStringLiteral("\"f.bin\" already exists."));
            QCOMPARE(resumeOffered, c.resumeOffered);
            QVERIFY2(renameText.contains(c.renameShown), qPrintable(renameText));
            // With no task expected, waitFinished(0) returns at once, so 200 ms are given first
            // for a task that should not exist to show up.
            QTest::qWait(c.tasks == 0 ? 200 : 0);  // a task that should not be there has time
            // QStringList(n, s) holds n copies of "Finished", so the count and every result are
            // checked together.
            QCOMPARE(waitFinished(c.tasks), QStringList(c.tasks, QStringLiteral("Finished")));
            // The whole target folder is compared, so an extra file, such as an unwanted renamed
            // copy, fails the case.
            QVERIFY2(filesIn(targetDir) == c.after, c.name);
            clearFinished();
        }
    }

    // A folder's rule goes to every file inside it: the engine decides file by file.
    void aFoldersRuleHoldsForEachFile() {
        // same.txt differs in bytes but not in size (1000 each); diff.txt differs in size (10
        // locally, 2000 on the server); new.txt exists only on the server.
        freshFolders();
        const QByteArray same = pattern(1000, 31);
        writeFile(_server->home + "/box/tree/same.txt", same);
        writeFile(_server->home + "/box/tree/diff.txt", pattern(2000, 32));
        writeFile(_server->home + "/box/tree/new.txt", pattern(3000, 33));
        const QByteArray keptLocal = pattern(1000, 41);  // same size, other bytes
        writeFile(_downloads->path() + "/tree/same.txt", keptLocal);
        writeFile(_downloads->path() + "/tree/diff.txt", pattern(10, 42));
        showOnDisk("/box");
        selectNames(remote(), {"tree"});
        QStringList offered;
        QString headline;
        bool forAllOffered = true;
        // With "overwrite if size differs" on the folder, diff.txt is replaced, new.txt is fetched
        // and same.txt keeps its local bytes because the sizes are equal.
        QPointer<QTimer> answering = answerNextExisting(
            QStringLiteral("overwriteIfSizeDiffers"), false, [&](ExistingTargetDialog* d) {
                offered = offeredOptions(d);
                headline = d->findChild<QLabel*>(QStringLiteral("headline"))->text();
                forAllOffered = d->findChild<QCheckBox*>(QStringLiteral("applyToAll")) != nullptr;
            });
        remote()->download();
        if (answering)
            answering->stop();
        QCOMPARE(headline, QStringLiteral("The folder \"tree\" already exists."));
        // A folder offers the two conditional options after the four a file gets.
        QCOMPARE(offered, (QStringList{"overwrite", "resume", "rename", "skip", "overwriteIfNewer",
                                       "overwriteIfSizeDiffers"}));
        QVERIFY(!forAllOffered);  // one entry: nothing else to apply it to
        // The folder is one finished task, however many files it holds.
        QCOMPARE(waitFinished(1), QStringList{"Finished"});
        const std::map<QString, QByteArray> expected = {
            {"same.txt", keptLocal},
            {"diff.txt", readFile(_server->home + "/box/tree/diff.txt")},
            {"new.txt", readFile(_server->home + "/box/tree/new.txt")}};
        QVERIFY(filesIn(_downloads->path() + "/tree") == expected);
        clearFinished();
    }

    // One answer for all the rest: asked once, and every clash of the selection renamed.
    void applyToAllAsksOnce() {
        // Three uploads, each clashing with an "old" file on the server; the expected map keeps
        // every "old" file and adds each upload under its "uN (1).txt" name.
        freshFolders();
        QTemporaryDir source;
        QStringList files;
        std::map<QString, QByteArray> expected;
        for (int i = 1; i <= 3; ++i) {
            const QString name = QStringLiteral("u%1.txt").arg(i);
            writeFile(source.path() + "/" + name, pattern(500 * i, 50 + i));
            writeFile(_server->home + "/box/" + name, "old");
            files << source.path() + "/" + name;
            expected[name] = "old";
            expected[QStringLiteral("u%1 (1).txt").arg(i)] = pattern(500 * i, 50 + i);
        }
        showOnDisk("/box");
        int asked = 0;
        // Rename with "apply to all" on the first question; asked counts how often a dialog
        // appears.
        QPointer<QTimer> answering = answerNextExisting(QStringLiteral("rename"), true,
                                                        [&](ExistingTargetDialog*) { ++asked; });
        // A second question would be cancelled; the transfers would then be missing.
        remote()->uploadFiles(files);
        if (answering)
            answering->stop();
        // A second dialog would have been answered by nobody, so exactly one question means the
        // answer reached the other two files.
        QCOMPARE(asked, 1);
        QCOMPARE(waitFinished(3).size(), 3);
        QVERIFY(filesIn(_server->home + "/box") == expected);
        clearFinished();
    }

    // A default rule in the settings answers in place of the question, drops included; with
    // Ask, a drop replaces as it always did.
    void theDefaultRuleSkipsTheQuestion() {
        // Local "local" and server bytes differ, so the download clashes.
        freshFolders();
        writeFile(_server->home + "/box/f.txt", pattern(700, 61));
        writeFile(_downloads->path() + "/f.txt", "local");
        showOnDisk("/box");

        setDefaultRule(ExistingRule::Skip);
        int asked = 0;
        // An empty option cancels any dialog that appears; asked is checked only at the end, after
        // all three transfers.
        QPointer<QTimer> watch =
            answerNextExisting(QString(), false, [&](ExistingTargetDialog*) { ++asked; });
        selectNames(remote(), {"f.txt"});
        remote()->download();
        // The engine keeps the target and says so in the finished row.
        QCOMPARE(waitFinished(1), QStringList{"Skipped"});
        // The skip shows as a result text, a tooltip giving the reason, and an icon.
        QCOMPARE(finishedResult(0).data(Qt::ToolTipRole).toString(),
                 QStringLiteral("Skipped: the target exists"));
        QVERIFY(finishedResult(0).data(Qt::DecorationRole).isValid());
        QCOMPARE(readFile(_downloads->path() + "/f.txt"), QByteArray("local"));
        clearFinished();

        setDefaultRule(ExistingRule::Rename);
        QTemporaryDir source;
        writeFile(source.path() + "/f.txt", pattern(900, 62));
        // Sends an enter event before the drop; the drop must be accepted. A QVERIFY failure here
        // returns only from this lambda.
        const auto drop = [&] {
            QMimeData data;
            data.setUrls({QUrl::fromLocalFile(source.path() + "/f.txt")});
            QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton,
                                  Qt::NoModifier);
            QApplication::sendEvent(remote()->table()->viewport(), &enter);
            QDropEvent event(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton,
                             Qt::NoModifier);
            QApplication::sendEvent(remote()->table()->viewport(), &event);
            QVERIFY(event.isAccepted());
        };
        drop();
        QCOMPARE(waitFinished(1), QStringList{"Finished"});
        // Rename puts the dropped file beside the server's own, which stays unchanged.
        QCOMPARE(readFile(_server->home + "/box/f (1).txt"), pattern(900, 62));
        QCOMPARE(readFile(_server->home + "/box/f.txt"), pattern(700, 61));
        clearFinished();

        setDefaultRule(ExistingRule::Ask);
        // Relists so the explorer shows "box" as it now is, with the renamed copy, before the next
        // drop.
        showOnDisk("/box");
        drop();
        QCOMPARE(waitFinished(1), QStringList{"Finished"});
        // With Ask, the drop replaces f.txt outright and no dialog appears.
        QCOMPARE(readFile(_server->home + "/box/f.txt"), pattern(900, 62));
        clearFinished();
        // No dialog appeared during any of the three transfers.
        QCOMPARE(asked, 0);
        if (watch)
            watch->stop();
    }

    // A finished transfer tells how its file was checked: the size, as pyftpdlib offers no
    // hash. With verification off (taken by the sessions logged on after the change) it tells
    // nothing.
    void finishedRowsTellTheCheck() {
        freshFolders();
        writeFile(_server->home + "/box/c.bin", pattern(4000, 71));
        showOnDisk("/box");
        selectNames(remote(), {"c.bin"});
        remote()->download();
        // With verification on, the download's finished row tells the size check in its tooltip
        // and shows an icon.
        QCOMPARE(waitFinished(1), QStringList{"Finished"});
        QCOMPARE(readFile(_downloads->path() + "/c.bin"), pattern(4000, 71));
        QCOMPARE(finishedResult(0).data(Qt::ToolTipRole).toString(),
                 QStringLiteral("Size checked"));
        QVERIFY(finishedResult(0).data(Qt::DecorationRole).isValid());
        clearFinished();

        // Verification off reaches only new sessions, so a second session is logged on; its
        // updates do not go to the tab, so the lambda below keeps the last finished update.
        setDefaultRule(ExistingRule::Ask, false);
        Controller* controller = Controller::instance();
        QSignalSpy logons(controller, &Controller::logonEvent);
        controller->logon(QStringLiteral("local"));
        QTRY_VERIFY_WITH_TIMEOUT(!logons.isEmpty(), kWaitMs);
        QCOMPARE(logons[0][1].toString(), QString());
        const QString unchecked = logons[0][0].toString();
        std::optional<TaskInfo> ended;
        auto connection =
            connect(controller, &Controller::taskUpdateEvent, this, [&](const TaskInfo& ti) {
                if (ti.sessionName == unchecked && ti.finished())
                    ended = ti;
            });
        controller->queueDownload(unchecked, false, _downloads->path() + "/unchecked.bin",
                                  "/box/c.bin");
        QTRY_VERIFY_WITH_TIMEOUT(ended.has_value(), kWaitMs);
        // Disconnected before ended and unchecked leave scope, as the lambda holds them by
        // reference.
        disconnect(connection);
        controller->logoff(unchecked);
        QCOMPARE(ended->error, QString());
        // An empty verification means the finished task tells no check.
        QCOMPARE(ended->verification, QString());
        QCOMPARE(readFile(_downloads->path() + "/unchecked.bin"), pattern(4000, 71));
    }
};

TARNWICK_TEST_MAIN(ExistingTargetFlowTest)
#include "ExistingTargetFlowTest.moc"
