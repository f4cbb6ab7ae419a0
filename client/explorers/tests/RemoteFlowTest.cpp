// A tab against a real pyftpdlib through the real engine: listing and navigation, create,
// rename, delete, transfers both ways compared byte for byte, drops, cancel, the refresh rule
// and the log colours. The tab is opened directly through the Controller, as the main window
// does once a logon succeeds.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QDropEvent>
#include <QFile>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <memory>

#include "explorers/Colours.h"
#include "explorers/ExplorerTab.h"
#include "explorers/FileExplorer.h"
#include "explorers/MyFileTable.h"
#include "explorers/TaskExplorer.h"
#include "explorers/tests/ExistingAnswer.h"
#include "explorers/tests/FtpServer.h"
#include "explorers/tests/TestFiles.h"
#include "shell/Controller.h"
#include "shell/Translator.h"
#include "shell/tests/ModalAnswer.h"
#include "shell/tests/TestHome.h"

namespace {

constexpr int kWaitMs = 30000;

// Answers the next text input dialog with text (or cancels it for a null text), bounded like
// answerNextMessageBox.
void answerNextInputDialog(const QString& text, QString* label = nullptr) {
    auto* timer = new QTimer(qApp);
    auto turns = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, turns, text, label] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (dialog || ++*turns > 1000) {
            timer->stop();
            timer->deleteLater();
        }
        if (!dialog)
            return;
        if (label)
            *label = dialog->labelText();
        if (text.isNull()) {
            dialog->reject();
            return;
        }
        dialog->setTextValue(text);
        dialog->accept();
    });
    timer->start(0);
}

QByteArray readFile(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Every file under root, relative path → content.
QMap<QString, QByteArray> tree(const QString& root) {
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), readFile(path));
    }
    return files;
}

QStringList shownNames(FileExplorer* explorer) {
    QStringList names;
    for (const FileEntry& e : explorer->entries())
        names << e.name;
    return names;
}

int rowOf(FileExplorer* explorer, const QString& name) {
    const auto& entries = explorer->entries();
    for (int i = 0; i < static_cast<int>(entries.size()); ++i)
        if (entries[static_cast<size_t>(i)].name == name)
            return i;
    return -1;
}

void selectNames(FileExplorer* explorer, const QStringList& names) {
    explorer->table()->clearSelection();
    for (const QString& name : names) {
        const int row = rowOf(explorer, name);
        QVERIFY2(row >= 0, qPrintable(name));
        explorer->table()->selectionModel()->select(
            explorer->table()->model()->index(row, 1),
            QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

}  // namespace

class RemoteFlowTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<FtpServer> _server;
    std::unique_ptr<QTemporaryDir> _downloads;
    std::unique_ptr<ExplorerTab> _tab;
    QString _session;
    int _listings = 0;
    // A listing failure a test provokes on purpose, as the main window would show it.
    bool _expectListingError = false;
    QString _listingError;

    FileExplorer* remote() const { return _tab->remoteExplorer(); }

    // A key pressed with the focus in the file table, as a user would after a dialog closed.
    void pressInTable(Qt::Key key) {
        _tab->activateWindow();
        remote()->table()->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(remote()->table()->hasFocus(), 5000);
        QTest::keyClick(remote()->table(), key);
    }

    // Asks for a listing of path and waits until it is shown.
    void listAndWait(const QString& path) {
        const int before = _listings;
        Controller::instance()->listDir(_session, path);
        QTRY_VERIFY_WITH_TIMEOUT(_listings > before && remote()->currentPath() == path, kWaitMs);
    }

    // Waits until the finished list holds n records and returns their results.
    QStringList waitFinished(int n) {
        TaskExplorer* finished = _tab->finishedTasks();
        QDeadlineTimer deadline(kWaitMs);
        while (finished->table()->rowCount() < n && !deadline.hasExpired())
            QTest::qWait(20);
        QStringList results;
        for (int r = 0; r < finished->table()->rowCount(); ++r)
            results << finished->model()->index(r, TaskExplorer::ResultColumn).data().toString();
        return results;
    }

    void clearFinished() {
        TaskExplorer* finished = _tab->finishedTasks();
        finished->removeAll();
        QCOMPARE(finished->table()->rowCount(), 0);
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
        writeFile(_server->home + "/docs/deep/more.bin", pattern(300000, 3));
        QDir(_server->home).mkpath(QStringLiteral("empty"));

        _downloads = std::make_unique<QTemporaryDir>();
        Controller* controller = Controller::instance();
        Setting setting = controller->loadSetting();
        setting.logLevel = 2;
        setting.fileSizeFormat = 1;
        setting.fileSizePrecision = 2;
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

        QSignalSpy logons(controller, &Controller::logonEvent);
        controller->logon(server.name);
        QTRY_VERIFY_WITH_TIMEOUT(!logons.isEmpty(), kWaitMs);
        QCOMPARE(logons[0][1].toString(), QString());
        _session = logons[0][0].toString();

        // What the main window does for the tab of this session.
        _tab = std::make_unique<ExplorerTab>(server, _session);
        _tab->resize(1000, 700);
        _tab->show();
        ExplorerTab* tab = _tab.get();
        connect(controller, &Controller::listDirEvent, tab,
                [this](QString name, QString path, QString entries, QString error) {
                    if (name != _session)
                        return;
                    // As the main window does: the tab may handle a failure (a link to a file).
                    if (!error.isEmpty() && _tab->listingFailed(path))
                        return;
                    if (!error.isEmpty() && _expectListingError) {
                        _listingError = error;
                        return;
                    }
                    QVERIFY2(error.isEmpty(), qPrintable(error));
                    _tab->showListing(path, entries);
                    ++_listings;
                });
        connect(controller, &Controller::logEvent, tab, [this](QString name, QString msg) {
            if (name == _session)
                _tab->logEvent(msg);
        });
        connect(controller, &Controller::taskUpdateEvent, tab, [this](const TaskInfo& ti) {
            if (ti.sessionName == _session)
                _tab->taskUpdateEvent(ti);
        });
        connect(controller, &Controller::refreshDirEvent, tab, [this](QString name) {
            if (name == _session)
                _tab->refresh();
        });
    }

    void cleanupTestCase() {
        if (!_session.isEmpty())
            Controller::instance()->logoff(_session);
        _tab.reset();
        _server.reset();
    }

    void listAndNavigate() {
        QAbstractItemModelTester tester(remote()->table()->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy counts(_tab.get(), &ExplorerTab::updateFileEntryCount);
        QSignalSpy refreshing(_tab.get(), &ExplorerTab::refreshingDir);
        const int before = _listings;
        _tab->refresh();
        QCOMPARE(refreshing.size(), 1);
        QCOMPARE(refreshing[0][0].toString(), _session);
        QTRY_VERIFY_WITH_TIMEOUT(_listings > before, kWaitMs);
        QCOMPARE(shownNames(remote()), (QStringList{"docs", "empty", "a.txt"}));
        QCOMPARE(counts.last(), (QVariantList{3, -1}));
        const int a = rowOf(remote(), "a.txt");
        QCOMPARE(remote()->table()->model()->index(a, MyFileTable::SizeColumn).data().toString(),
                 QStringLiteral("1.50 KB"));
        const QAbstractItemModel* model = remote()->table()->model();
        QVERIFY(!model->index(a, MyFileTable::ModifiedColumn).data().toString().isEmpty());
        QVERIFY(!model->index(a, MyFileTable::IconColumn).data(Qt::DecorationRole).isNull());

        // Double click into docs, the parent entry first; back, forward, up.
        remote()->cellDoubleClicked(rowOf(remote(), "docs"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(remote()->currentPath() == "/docs", kWaitMs);
        QCOMPARE(shownNames(remote()), (QStringList{"..", "deep", "inner.txt"}));
        QCOMPARE(counts.last(), (QVariantList{3, -1}));
        remote()->historyGoBackCallback();
        QTRY_VERIFY_WITH_TIMEOUT(remote()->currentPath() == "/", kWaitMs);
        remote()->historyForwardCallback();
        QTRY_VERIFY_WITH_TIMEOUT(remote()->currentPath() == "/docs", kWaitMs);
        selectNames(remote(), {"deep"});
        remote()->openDir();  // Return
        QTRY_VERIFY_WITH_TIMEOUT(remote()->currentPath() == "/docs/deep", kWaitMs);
        remote()->cellDoubleClicked(0, 1);  // ".."
        QTRY_VERIFY_WITH_TIMEOUT(remote()->currentPath() == "/docs", kWaitMs);
        remote()->cellDoubleClicked(0, 1);
        QTRY_VERIFY_WITH_TIMEOUT(remote()->currentPath() == "/", kWaitMs);
        QCOMPARE(remote()->history(), (QStringList{"/", "/docs", "/docs/deep", "/docs", "/"}));

        // F5 through the shortcut lists again.
        const int listed = _listings;
        pressInTable(Qt::Key_F5);
        QTRY_VERIFY_WITH_TIMEOUT(_listings > listed, kWaitMs);
    }

    void createRenameDelete() {
        listAndWait("/");
        QString label;
        answerNextInputDialog(QStringLiteral("made"), &label);
        remote()->makeDir();
        QCOMPARE(label, QStringLiteral("Folder name:"));
        QTRY_VERIFY_WITH_TIMEOUT(shownNames(remote()).contains("made"), kWaitMs);
        QVERIFY(QFileInfo(_server->home + "/made").isDir());

        // F2 renames the selected entry; the same name sends nothing.
        selectNames(remote(), {"made"});
        answerNextInputDialog(QStringLiteral("renamed"));
        pressInTable(Qt::Key_F2);
        QTRY_VERIFY_WITH_TIMEOUT(shownNames(remote()).contains("renamed"), kWaitMs);
        QVERIFY(QFileInfo(_server->home + "/renamed").isDir());
        QVERIFY(!QFileInfo::exists(_server->home + "/made"));
        selectNames(remote(), {"renamed"});
        answerNextInputDialog(QStringLiteral("renamed"));
        QSignalSpy refreshing(_tab.get(), &ExplorerTab::refreshingDir);
        remote()->rename();
        QCOMPARE(refreshing.size(), 0);

        // Delete asks first; Cancel keeps the folder, Yes deletes it and the finished
        // deletion in the folder on show lists it again.
        selectNames(remote(), {"renamed"});
        QString question;
        answerNextMessageBox([&](QMessageBox* box) {
            question = box->text();
            press(box, QMessageBox::Cancel);
        });
        remote()->remove();
        QCOMPARE(question, QStringLiteral("Do you want to delete folder: renamed ?"));
        QVERIFY(QFileInfo(_server->home + "/renamed").isDir());
        answerNextMessageBox([](QMessageBox* box) { press(box, QMessageBox::Yes); });
        pressInTable(Qt::Key_Delete);
        QTRY_VERIFY_WITH_TIMEOUT(!shownNames(remote()).contains("renamed"), kWaitMs);
        QVERIFY(!QFileInfo::exists(_server->home + "/renamed"));
        QCOMPARE(waitFinished(1), QStringList{"Finished"});
        clearFinished();
    }

    void downloadFilesAndFolderTree() {
        listAndWait("/");
        // The parent entry never is downloaded; a folder comes with everything inside.
        selectNames(remote(), {"a.txt", "docs"});
        remote()->download();
        QCOMPARE(waitFinished(2), (QStringList{"Finished", "Finished"}));
        QCOMPARE(readFile(_downloads->path() + "/a.txt"), readFile(_server->home + "/a.txt"));
        QCOMPARE(tree(_downloads->path() + "/docs"), tree(_server->home + "/docs"));
        QCOMPARE(tree(_downloads->path() + "/docs").size(), 2);
        clearFinished();

        // Downloading one file that exists asks with the rules for one file only; Cancel
        // sends nothing.
        selectNames(remote(), {"a.txt"});
        QStringList offered;
        answerNextExisting(QString(), false,
                           [&](ExistingTargetDialog* d) { offered = offeredOptions(d); });
        remote()->download();
        QCOMPARE(offered, (QStringList{"overwrite", "resume", "rename", "skip"}));
        QCOMPARE(_tab->queuedTasks()->table()->rowCount(), 0);

        // Return on a file downloads it into the download folder, here after Yes.
        QFile::remove(_downloads->path() + "/a.txt");
        selectNames(remote(), {"a.txt"});
        remote()->openDir();
        QCOMPARE(waitFinished(1), QStringList{"Finished"});
        QCOMPARE(readFile(_downloads->path() + "/a.txt"), readFile(_server->home + "/a.txt"));
        clearFinished();
    }

    // pyftpdlib lists a link as what it points to, so the listing text is given here as a
    // server that marks links writes it; the links themselves are real.
    void openingALinkEntersAFolderOrDownloadsAFile() {
        QFile::link(QStringLiteral("docs"), _server->home + "/todir");
        QFile::link(QStringLiteral("a.txt"), _server->home + "/tofile");
        const QString listing = QStringLiteral(
            "todir;false;4;2024/01/01 00:00:00;link\r\ntofile;false;5;2024/01/01 "
            "00:00:00;link\r\n");
        _tab->showListing(QStringLiteral("/"), listing);
        selectNames(remote(), {"todir"});
        const int before = _listings;
        remote()->openDir();
        QTRY_VERIFY_WITH_TIMEOUT(_listings > before, kWaitMs);
        QCOMPARE(remote()->currentPath(), QStringLiteral("/todir"));

        _tab->showListing(QStringLiteral("/"), listing);
        QFile::remove(_downloads->path() + "/tofile");
        selectNames(remote(), {"tofile"});
        remote()->openDir();
        QCOMPARE(waitFinished(1), QStringList{"Finished"});
        QCOMPARE(readFile(_downloads->path() + "/tofile"), readFile(_server->home + "/a.txt"));
        clearFinished();
        QFile::remove(_server->home + "/todir");
        QFile::remove(_server->home + "/tofile");
        listAndWait("/");
    }

    void dropUploadsFilesAndFolderAndRefreshes() {
        listAndWait("/docs");
        QTemporaryDir local;
        writeFile(local.path() + "/up1.bin", pattern(123457, 4));
        writeFile(local.path() + "/up2.txt", pattern(10, 5));
        writeFile(local.path() + "/tree/x/y.dat", pattern(200001, 6));
        writeFile(local.path() + "/tree/z.txt", pattern(1, 7));
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(local.path() + "/up1.bin"),
                      QUrl::fromLocalFile(local.path() + "/up2.txt"),
                      QUrl::fromLocalFile(local.path() + "/tree"),
                      QUrl(QStringLiteral("https://example.invalid/skipped"))});
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(remote()->table()->viewport(), &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        const int listed = _listings;
        QApplication::sendEvent(remote()->table()->viewport(), &drop);
        QVERIFY(drop.isAccepted());
        QCOMPARE(waitFinished(3), (QStringList{"Finished", "Finished", "Finished"}));
        QCOMPARE(readFile(_server->home + "/docs/up1.bin"), readFile(local.path() + "/up1.bin"));
        QCOMPARE(readFile(_server->home + "/docs/up2.txt"), readFile(local.path() + "/up2.txt"));
        QCOMPARE(tree(_server->home + "/docs/tree"), tree(local.path() + "/tree"));
        // Each finished upload into the folder on show lists it again.
        QTRY_VERIFY_WITH_TIMEOUT(_listings >= listed + 3, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(shownNames(remote()).contains("tree"), kWaitMs);
        QVERIFY(shownNames(remote()).contains("up1.bin"));
        clearFinished();

        // An upload finishing while another folder is shown does not list anything: the
        // decision is taken when the finished report arrives, so the spy sees it at once.
        listAndWait("/");
        QSignalSpy refreshing(_tab.get(), &ExplorerTab::refreshingDir);
        Controller::instance()->queueUpload(_session, false, local.path() + "/up2.txt",
                                            "/docs/again.txt");
        QCOMPARE(waitFinished(1), QStringList{"Finished"});
        QCOMPARE(refreshing.size(), 0);
        clearFinished();
    }

    void uploadAsksBeforeReplacing() {
        listAndWait("/");
        QTemporaryDir local;
        writeFile(local.path() + "/new1.txt", pattern(100, 8));
        writeFile(local.path() + "/a.txt", pattern(200, 9));  // exists on the server
        writeFile(local.path() + "/new2.txt", pattern(300, 10));
        const QByteArray before = readFile(_server->home + "/a.txt");
        QStringList offered;
        bool forAllOffered = false;
        answerNextExisting(QString(), false, [&](ExistingTargetDialog* d) {
            offered = offeredOptions(d);
            forAllOffered = d->findChild<QCheckBox*>(QStringLiteral("applyToAll")) != nullptr;
        });
        remote()->uploadFiles(
            {local.path() + "/new1.txt", local.path() + "/a.txt", local.path() + "/new2.txt"});
        // One of several: the rules for many files too, and "apply to all".
        QCOMPARE(offered, (QStringList{"overwrite", "resume", "rename", "skip", "overwriteIfNewer",
                                       "overwriteIfSizeDiffers"}));
        QVERIFY(forAllOffered);
        QCOMPARE(waitFinished(1), QStringList{"Finished"});
        QCOMPARE(readFile(_server->home + "/new1.txt"), readFile(local.path() + "/new1.txt"));
        QCOMPARE(readFile(_server->home + "/a.txt"), before);
        QVERIFY(!QFileInfo::exists(_server->home + "/new2.txt"));
        clearFinished();

        // Overwrite for all replaces it and uploads the rest without asking again.
        listAndWait("/");
        answerNextExisting(QStringLiteral("overwrite"), true);
        remote()->uploadFiles({local.path() + "/a.txt", local.path() + "/new2.txt"});
        QCOMPARE(waitFinished(2), (QStringList{"Finished", "Finished"}));
        QCOMPARE(readFile(_server->home + "/a.txt"), readFile(local.path() + "/a.txt"));
        QCOMPARE(readFile(_server->home + "/new2.txt"), readFile(local.path() + "/new2.txt"));
        writeFile(_server->home + "/a.txt", before);
        clearFinished();
    }

    void otherDropsAreRefusedVisibly() {
        QMimeData text;
        text.setText(QStringLiteral("just text"));
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(remote()->table()->viewport(), &enter);
        QVERIFY(!enter.isAccepted());

        // URLs that are no local files pass the drag (a browser's links look like files
        // until dropped), and the drop says why nothing happens.
        QMimeData remoteUrls;
        remoteUrls.setUrls({QUrl(QStringLiteral("ftp://127.0.0.1/x"))});
        QDragEnterEvent urlEnter(QPoint(5, 5), Qt::CopyAction, &remoteUrls, Qt::LeftButton,
                                 Qt::NoModifier);
        QApplication::sendEvent(remote()->table()->viewport(), &urlEnter);
        QVERIFY(urlEnter.isAccepted());
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &remoteUrls, Qt::LeftButton, Qt::NoModifier);
        QString shown;
        answerNextMessageBox([&](QMessageBox* box) {
            shown = box->text();
            press(box, QMessageBox::Ok);
        });
        QApplication::sendEvent(remote()->table()->viewport(), &drop);
        QCOMPARE(shown, QStringLiteral("Not a valid file or folder"));
        QVERIFY(!drop.isAccepted());
        QCOMPARE(_tab->queuedTasks()->table()->rowCount(), 0);
    }

    void cancelRunningTask() {
        // A large sparse file keeps the upload busy long enough to be cancelled.
        QTemporaryDir local;
        const QString big = local.path() + "/big.bin";
        {
            QFile f(big);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.resize(qint64(4) << 30));
        }
        TaskExplorer* queued = _tab->queuedTasks();
        QAbstractItemModelTester tester(queued->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        Controller::instance()->queueUpload(_session, false, big, "/big.bin");
        QTRY_VERIFY_WITH_TIMEOUT(
            queued->table()->rowCount() == 1 && queued->model()->index(0, 5).data().toInt() > 0,
            kWaitMs);
        // While it runs, the bar's detail gives the bytes moved of the total, the speed and the
        // time left.
        QTRY_VERIFY_WITH_TIMEOUT(queued->model()
                                     ->index(0, 5)
                                     .data(MyTableViewModel::DetailRole)
                                     .toString()
                                     .contains(QStringLiteral(" left")),
                                 kWaitMs);
        QVERIFY2(
            queued->model()
                ->index(0, 5)
                .data(MyTableViewModel::DetailRole)
                .toString()
                .contains(QRegularExpression(QStringLiteral("^[0-9.]+ [KMG]?B of 4.00 GB, "))),
            qPrintable(queued->model()->index(0, 5).data(MyTableViewModel::DetailRole).toString()));
        queued->table()->selectRow(0);
        queued->remove();
        // A cancel the user asked for is no failure: "Cancelled" in the normal colour.
        QCOMPARE(waitFinished(1), QStringList{"Cancelled"});
        QVERIFY(QFileInfo(_server->home + "/big.bin").size() < (qint64(4) << 30));
        QCOMPARE(queued->table()->rowCount(), 0);
        const QModelIndex result = _tab->finishedTasks()->model()->index(0, 5);
        QVERIFY(!result.data(Qt::ForegroundRole).isValid());
        clearFinished();

        // Cancel All: every task it ends shows as cancelled too.
        Controller::instance()->queueUpload(_session, false, big, "/big2.bin");
        QTRY_VERIFY_WITH_TIMEOUT(
            queued->table()->rowCount() == 1 && queued->model()->index(0, 5).data().toInt() > 0,
            kWaitMs);
        queued->removeAll();
        QCOMPARE(waitFinished(1), QStringList{"Cancelled"});
        QVERIFY(!_tab->finishedTasks()->model()->index(0, 5).data(Qt::ForegroundRole).isValid());
        clearFinished();
    }

    // Several downloads of which some exist locally: each clash is answered on its own, or one
    // answer holds for all the rest.
    void downloadAsksToReplaceOrSkip() {
        writeFile(_server->home + "/s1.txt", pattern(111, 11));
        writeFile(_server->home + "/s2.txt", pattern(222, 12));
        writeFile(_server->home + "/s3.txt", pattern(333, 13));
        listAndWait("/");
        const QString d = _downloads->path();
        const QByteArray old = "local, kept";
        struct Answer {
            const char* option;  // empty: Cancel
            bool forAll;
        };
        const struct {
            const char* name;
            std::vector<Answer> answers;  // in the order the questions come
            QStringList replaced;         // of s1 and s2, which exist locally
            QStringList downloaded;       // of s3, which does not
        } cases[] = {
            {"skip, then overwrite",
             {{"skip", false}, {"overwrite", false}},
             {"s2.txt"},
             {"s3.txt"}},
            {"skip for all", {{"skip", true}}, {}, {"s3.txt"}},
            {"overwrite for all", {{"overwrite", true}}, {"s1.txt", "s2.txt"}, {"s3.txt"}},
            {"cancel at the first", {{"", false}}, {}, {}},
        };
        for (const auto& c : cases) {
            writeFile(d + "/s1.txt", old);
            writeFile(d + "/s2.txt", old);
            QFile::remove(d + "/s3.txt");
            selectNames(remote(), {"s1.txt", "s2.txt", "s3.txt"});
            size_t asked = 0;
            // One dialog at a time: each answer sets up the next before it closes its dialog.
            std::function<void(ExistingTargetDialog*)> look = [&](ExistingTargetDialog*) {
                ++asked;
                if (asked < c.answers.size()) {
                    const Answer next = c.answers[asked];
                    answerNextExisting(QString::fromUtf8(next.option), next.forAll, look);
                }
            };
            answerNextExisting(QString::fromUtf8(c.answers[0].option), c.answers[0].forAll, look);
            remote()->download();
            QCOMPARE(asked, c.answers.size());
            const int expected = static_cast<int>(c.replaced.size() + c.downloaded.size());
            QCOMPARE(waitFinished(expected).size(), expected);
            for (const char* name : {"s1.txt", "s2.txt"}) {
                const QString n = QString::fromUtf8(name);
                QCOMPARE(readFile(d + "/" + n),
                         c.replaced.contains(n) ? readFile(_server->home + "/" + n) : old);
            }
            QCOMPARE(QFileInfo::exists(d + "/s3.txt"), !c.downloaded.isEmpty());
            if (!c.downloaded.isEmpty())
                QCOMPARE(readFile(d + "/s3.txt"), readFile(_server->home + "/s3.txt"));
            clearFinished();
        }
    }

    void theParentEntryAloneSelectsNothing() {
        listAndWait("/docs");
        QSignalSpy counts(_tab.get(), &ExplorerTab::updateFileEntryCount);
        selectNames(remote(), {".."});
        QCOMPARE(counts.last()[1].toInt(), 0);
        selectNames(remote(), {"..", "inner.txt"});
        QCOMPARE(counts.last()[1].toInt(), 1);
        listAndWait("/");
    }

    // The path field opens what is typed with Return; a folder that cannot be listed leaves
    // the folder on show and its path, and the error is handed on to be shown.
    void typedPathOpensAFolder() {
        listAndWait("/");
        auto* field = remote()->findChild<QLineEdit*>(QStringLiteral("path"));
        QVERIFY(field);
        QVERIFY(!field->isReadOnly());
        pressInTable(Qt::Key_Escape);
        QTest::keyClick(remote()->table(), Qt::Key_L, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(field->hasFocus(), 5000);
        QCOMPARE(field->selectedText(), QStringLiteral("/"));
        QTest::keyClicks(field, QStringLiteral("docs/deep/"));
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(remote()->currentPath() == "/docs/deep", kWaitMs);
        QCOMPARE(shownNames(remote()), (QStringList{"..", "more.bin"}));
        QCOMPARE(field->text(), QStringLiteral("/docs/deep"));

        _expectListingError = true;
        _listingError.clear();
        field->selectAll();
        QTest::keyClicks(field, QStringLiteral("/no/such/folder"));
        QTest::keyClick(field, Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(!_listingError.isEmpty(), kWaitMs);
        _expectListingError = false;
        // What the user reads: plain words from the real server's reply code, and its reply.
        QCOMPARE(ExplorerTab::folderErrorText(QStringLiteral("/no/such/folder"), _listingError),
                 uiText(QStringLiteral("LB_FolderOpenFailedReply"))
                     .arg(QStringLiteral("/no/such/folder"),
                          uiText(QStringLiteral("LB_ReplyUnavailable")),
                          QStringLiteral("550 No such file or directory.")));
        QCOMPARE(remote()->currentPath(), QStringLiteral("/docs/deep"));
        QCOMPARE(field->text(), QStringLiteral("/docs/deep"));
        QCOMPARE(shownNames(remote()), (QStringList{"..", "more.bin"}));

        // Alt+Up and Backspace go up, Alt+Left and Alt+Right go back and forward.
        remote()->table()->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(remote()->table()->hasFocus(), 5000);
        QTest::keyClick(remote()->table(), Qt::Key_Up, Qt::AltModifier);
        QTRY_VERIFY_WITH_TIMEOUT(remote()->currentPath() == "/docs", kWaitMs);
        QTest::keyClick(remote()->table(), Qt::Key_Backspace);
        QTRY_VERIFY_WITH_TIMEOUT(remote()->currentPath() == "/", kWaitMs);
        QTest::keyClick(remote()->table(), Qt::Key_Left, Qt::AltModifier);
        QTRY_VERIFY_WITH_TIMEOUT(remote()->currentPath() == "/docs", kWaitMs);
        QTest::keyClick(remote()->table(), Qt::Key_Right, Qt::AltModifier);
        QTRY_VERIFY_WITH_TIMEOUT(remote()->currentPath() == "/", kWaitMs);
    }

    void logShowsCommandsAndRepliesInColour() {
        MyTableView* log = _tab->logView();
        QTRY_VERIFY_WITH_TIMEOUT(log->rowCount() > 0, kWaitMs);
        int commands = 0;
        int replies = 0;
        for (int r = 0; r < log->rowCount(); ++r) {
            const QString line = log->itemValue(r, 0).toString();
            const QVariant fg = log->store()->index(r, 0).data(Qt::ForegroundRole);
            if (line.contains("Command: ")) {
                QCOMPARE(fg.value<QColor>(), colours::command(_tab->palette()));
                ++commands;
            } else if (line.contains("Response: ")) {
                QCOMPARE(fg.value<QColor>(), colours::response(_tab->palette()));
                ++replies;
            }
            QVERIFY(!line.contains(_server->password));
        }
        QVERIFY(commands > 0);
        QVERIFY(replies > 0);
    }
};

TARNWICK_TEST_MAIN(RemoteFlowTest)
#include "RemoteFlowTest.moc"
