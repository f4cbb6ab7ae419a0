// Pictures of the failures explained in words, for a look at their layout:
//     shell_failure_screenshots <en|zh> <light|dark> <folder>
// writes one PNG per state into folder: the log-on box with its details open, a failed task's
// row, the connection test running, passed and failed, and the editor's port 22 hint. Not a
// test: it checks nothing.
#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QMessageBox>
#include <QPalette>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStyleFactory>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

#include "dialogs/EditConnctionDialog.h"
#include "dialogs/FtpConfigWidget.h"
#include "dialogs/TestConnectionDialog.h"
#include "explorers/TaskTableModel.h"
#include "shell/Controller.h"
#include "shell/MessageBoxes.h"
#include "shell/Translator.h"
#include "shell/tests/PyFtpd.h"
#include "shell/tests/TestHome.h"

namespace {

// Folder that receives the pictures, set from the third argument before the first shoot; every PNG
// name is joined onto it.
QString out;
// Upper bound in milliseconds for each wait below; a wait that runs out does not stop the run, so
// the picture shows whatever state was reached by then.
constexpr int kWait = 30000;

// Lets pending events run, then waits 200 ms so layout and painting settle, then grabs only the
// widget (not the screen) and saves it as name.png in out.
void shoot(QWidget* widget, const char* name) {
    QApplication::processEvents();
    QTest::qWait(200);
    widget->grab().save(QDir(out).filePath(QString::fromLatin1(name) + QStringLiteral(".png")));
}

// Used only together with the Fusion style; the Disabled colours keep greyed-out text
// distinguishable from normal text on the dark ground.
QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(53, 53, 53));
    p.setColor(QPalette::WindowText, Qt::white);
    p.setColor(QPalette::Base, QColor(35, 35, 35));
    p.setColor(QPalette::AlternateBase, QColor(53, 53, 53));
    p.setColor(QPalette::Text, Qt::white);
    p.setColor(QPalette::Button, QColor(53, 53, 53));
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::PlaceholderText, QColor(160, 160, 160));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(127, 127, 127));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(127, 127, 127));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(127, 127, 127));
    return p;
}

// Every entry points at the loopback server as user tester with sslMode 0; entries differ only in
// name, port, password and download folder.
ServerSetting entry(const QString& name, int port, const QString& password, const QString& dl) {
    ServerSetting s;
    s.name = name;
    s.remoteHost = QStringLiteral("127.0.0.1");
    s.remotePort = port;
    s.user = QStringLiteral("tester");
    s.password = password;
    s.sslMode = 0;
    s.dontPromptInsecureConnection = true;
    s.downloadFolder = dl;
    return s;
}

// Logs on to name and waits for the answer: the session, or empty after a failure.
QString logOn(const QString& name, QString* error) {
    // The spy exists before logon is called, so the logonEvent it raises is recorded.
    QSignalSpy logons(Controller::instance(), &Controller::logonEvent);
    Controller::instance()->logon(name);
    // On timeout the session comes back empty and *error is left as it was.
    if (!logons.wait(kWait))
        return {};
    *error = logons.at(0).at(1).toString();
    return logons.at(0).at(0).toString();
}

// Runs one connection test against server, waits for testEnded (or kWait), opens the details when
// the button is shown, fits the dialog to its grown content and photographs it.
void shootTestDialog(const ServerSetting& server, const char* name) {
    TestConnectionDialog dialog(server);
    dialog.show();
    QSignalSpy ended(&dialog, &TestConnectionDialog::testEnded);
    ended.wait(kWait);
    if (auto* details = dialog.findChild<QAbstractButton*>(QStringLiteral("detailsButton"));
        details && details->isVisible())
        details->click();
    dialog.adjustSize();
    shoot(&dialog, name);
}

}  // namespace

// Returns 2 with fewer than three arguments, 1 when either server printed no port, else 0.
int main(int argc, char** argv) {
    TestHome home;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick FTP"));
    if (argc < 4)
        return 2;
    // Any language other than "zh" selects 0; any style other than "dark" keeps the platform style
    // and palette.
    const int language = QByteArray(argv[1]) == "zh" ? 1 : 0;
    if (QByteArray(argv[2]) == "dark") {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(darkPalette());
    }
    out = QString::fromLocal8Bit(argv[3]);

    // served is the FTP home holding just hello.txt; downloads is where the failing download is
    // aimed.
    QTemporaryDir served;
    QTemporaryDir downloads;
    QFile file(served.filePath(QStringLiteral("hello.txt")));
    if (file.open(QIODevice::WriteOnly))
        file.write("hello\n");
    file.close();
    PyFtpd server(served.path());
    // Each log-on on slow waits 30 s, as long as kWait, so the connection test against it stays
    // inside its log-on long enough to be photographed running.
    PyFtpd slow(served.path(), 30.0);
    if (server.port() == 0 || slow.port() == 0)
        return 1;

    Controller* controller = Controller::instance();
    Setting setting;
    setting.language = language;
    controller->saveSetting(setting);
    Translator::instance().setLanguage(language);
    const QString wrong = QStringLiteral("Wr0ngPa55");
    // Two entries on the same server that differ only in password: "wrong" fails its log-on,
    // "good" gets a session.
    controller->addServerSetting(
        entry(QStringLiteral("wrong"), server.port(), wrong, downloads.path()));
    controller->addServerSetting(
        entry(QStringLiteral("good"), server.port(), QStringLiteral("secret"), downloads.path()));

    // The log-on box with its details open.
    QString error;
    // The session is dropped; only the error text is kept for the box below.
    logOn(QStringLiteral("wrong"), &error);
    // showErrorMessage blocks in the box's event loop, so this timer acts from inside it: 500 ms
    // later it clicks each ActionRole button, photographs the box and accepts it so the call
    // returns.
    QTimer::singleShot(500, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        for (QAbstractButton* button : box->buttons()) {
            if (box->buttonRole(button) == QMessageBox::ActionRole)
                button->click();
        }
        shoot(box, "logon-failed-details");
        box->accept();
    });
    showErrorMessage(nullptr, error);

    // A failed download's row in the finished list.
    QString ignored;
    const QString session = logOn(QStringLiteral("good"), &ignored);
    // Created before queueDownload so no update of the new task is missed.
    QSignalSpy updates(controller, &Controller::taskUpdateEvent);
    const QString id =
        controller->queueDownload(session, false, downloads.path(), QStringLiteral("/missing.txt"));
    TaskInfo last;
    (void)QTest::qWaitFor(
        [&] {
            // Each poll rescans every update recorded so far; last keeps the latest finished
            // update of this task, and stays default if none arrives within kWait.
            for (const QList<QVariant>& update : updates) {
                const auto ti = update.at(0).value<TaskInfo>();
                if (ti.taskId == id && ti.finished())
                    last = ti;
            }
            return last.finished();
        },
        kWait);
    // A finished-list model fed this single update, so the table shows one row.
    TaskTableModel finished(TaskTableModel::Finished, nullptr);
    finished.update(last);
    QTableView table;
    table.setModel(&finished);
    table.resize(900, 120);
    table.horizontalHeader()->setStretchLastSection(true);
    table.show();
    shoot(&table, "task-row-explained");

    // The connection test: running (the slow server holds the log-on), passed, failed.
    {
        TestConnectionDialog dialog(
            entry(QStringLiteral("slow"), slow.port(), QStringLiteral("secret"), downloads.path()));
        dialog.show();
        // Waits until the fifth top-level step has text in its second column, then 600 ms more;
        // the inner scope destroys this dialog before the next ones open.
        auto* steps = dialog.findChild<QTreeWidget*>(QStringLiteral("steps"));
        (void)QTest::qWaitFor([steps] { return !steps->topLevelItem(4)->text(1).isEmpty(); },
                              kWait);
        QTest::qWait(600);
        shoot(&dialog, "test-running");
    }
    shootTestDialog(
        entry(QStringLiteral("good"), server.port(), QStringLiteral("secret"), downloads.path()),
        "test-passed");
    shootTestDialog(entry(QStringLiteral("wrong"), server.port(), wrong, downloads.path()),
                    "test-failed");

    // The editor's hint for port 22.
    EditConnctionDialog editor(entry(QStringLiteral("ssh"), 22, QString(), downloads.path()));
    editor.show();
    shoot(&editor, "port22-hint");

    // Logs off with "*" while both servers are still running; they end only when main returns.
    controller->logoff(QStringLiteral("*"));
    return 0;
}
