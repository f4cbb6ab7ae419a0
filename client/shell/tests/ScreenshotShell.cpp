// Pictures of the main window and the dialogs of the shell for a look at their layout:
//     shell_screenshots <en|zh> <light|dark> <folder>
// writes one PNG per state into folder. Not a test: it checks nothing.
#include <QApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QTreeWidget>
#include <QtTest>

#include "dialogs/CertificateDialog.h"
#include "dialogs/EditConnctionDialog.h"
#include "dialogs/InsecureConnectionDialog.h"
#include "dialogs/SettingsDialog.h"
#include "shell/Controller.h"
#include "shell/MainWindow.h"
#include "shell/MessageBoxes.h"
#include "shell/Translator.h"
#include "shell/tests/PyFtpd.h"
#include "shell/tests/TestHome.h"

namespace {

// Folder for the pictures, set from the third argument before any shoot.
QString out;

// Same as the failure pictures' helper but with a 150 ms settle time: process events, wait, grab
// the widget alone, save name.png.
void shoot(QWidget* widget, const char* name) {
    QApplication::processEvents();
    QTest::qWait(150);
    widget->grab().save(QDir(out).filePath(QString::fromLatin1(name) + QStringLiteral(".png")));
}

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
    // Tool-tip colours are set here because picture 13 shows a tool tip.
    p.setColor(QPalette::ToolTipBase, QColor(53, 53, 53));
    p.setColor(QPalette::ToolTipText, Qt::white);
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(127, 127, 127));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(127, 127, 127));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(127, 127, 127));
    return p;
}

}  // namespace

// Returns 2 with fewer than three arguments, else 0; unlike the failure pictures it does not check
// that the server came up.
int main(int argc, char** argv) {
    TestHome home;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick FTP"));
    if (argc < 4)
        return 2;
    const int language = QByteArray(argv[1]) == "zh" ? 1 : 0;
    if (QByteArray(argv[2]) == "dark") {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(darkPalette());
    }
    out = QString::fromLocal8Bit(argv[3]);

    QTemporaryDir served;
    QFile file(served.filePath(QStringLiteral("hello.txt")));
    if (file.open(QIODevice::WriteOnly))
        file.write("hello\n");
    file.close();
    // A file and a folder, so the opened tab's listing shows both kinds of entry.
    QDir(served.path()).mkdir(QStringLiteral("folder"));
    PyFtpd server(served.path());

    Controller* controller = Controller::instance();
    // The stored setting is loaded and only its language changed.
    Setting setting = controller->loadSetting();
    setting.language = language;
    controller->saveSetting(setting);
    // Both entries use the same server and credentials; "Office" is the name quoted in the delete
    // question later.
    for (const char* name : {"Local", "Office"}) {
        ServerSetting entry;
        entry.name = QString::fromLatin1(name);
        entry.remoteHost = QStringLiteral("127.0.0.1");
        entry.remotePort = server.port();
        entry.user = QStringLiteral("tester");
        entry.password = QStringLiteral("secret");
        entry.sslMode = 0;
        entry.dontPromptInsecureConnection = true;
        entry.downloadFolder = served.path();
        controller->addServerSetting(entry);
    }

    MainWindow window;
    window.restoreWindowState();
    window.show();
    shoot(&window, "01-first-start");
    // Opens a tab for "Local"; the 2500 ms wait is what lets its listing arrive before the
    // picture.
    window.openServer(QStringLiteral("Local"));
    // The listing arrives within a moment on loopback.
    QTest::qWait(2500);
    shoot(&window, "02-tab-open");

    // A tool tip is a window of its own: the screen shows it beside the button.
    if (auto* connect = window.findChild<QToolButton*>(QStringLiteral("connectButton"))) {
        // Shown at the button's bottom centre and grabbed from the whole screen, since a widget
        // grab of the window would leave out the separate tool-tip window.
        QToolTip::showText(connect->mapToGlobal(QPoint(connect->width() / 2, connect->height())),
                           connect->toolTip(), connect);
        QApplication::processEvents();
        QTest::qWait(300);
        window.screen()->grabWindow(0).save(QDir(out).filePath(QStringLiteral("13-tool-tip.png")));
        QToolTip::hideText();
    }

    // A typed folder that does not exist: the error box over the folder still shown.
    if (auto* path = window.findChild<QLineEdit*>(QStringLiteral("path"))) {
        // Return on the path field may open a modal box whose loop blocks until closed; this timer
        // grabs the screen from inside it, so box and window appear together, then closes it. The
        // 3500 ms wait outlasts the 2500 ms timer.
        QTimer::singleShot(2500, &window, [] {
            if (QWidget* box = QApplication::activeModalWidget()) {
                box->screen()->grabWindow(0).save(
                    QDir(out).filePath(QStringLiteral("14-typed-path-error.png")));
                box->close();
            }
        });
        path->setFocus();
        path->setText(QStringLiteral("/no/such/folder"));
        QTest::keyClick(path, Qt::Key_Return);
        QTest::qWait(3500);
    }

    SettingsDialog settings(&window, false);
    settings.show();
    shoot(&settings, "03-settings-general");
    // setCurrentItem alone never emits itemClicked, so the signal is emitted by hand as well to
    // switch the page to the first child of the second top-level item.
    settings.findChild<QTreeWidget*>()->setCurrentItem(
        settings.findChild<QTreeWidget*>()->topLevelItem(1)->child(0));
    emit settings.findChild<QTreeWidget*>()->itemClicked(
        settings.findChild<QTreeWidget*>()->topLevelItem(1)->child(0), 0);
    shoot(&settings, "04-settings-server");
    // Each dialog is rejected after its picture so only one is open at a time.
    settings.reject();

    ServerSetting fresh;
    fresh.name = QStringLiteral("Server 1");
    EditConnctionDialog editor(fresh, &window);
    editor.show();
    shoot(&editor, "05-new-server");
    editor.reject();

    InsecureConnectionDialog warning(&window, QStringLiteral("127.0.0.1"), server.port());
    warning.show();
    shoot(&warning, "06-plain-ftp-warning");
    warning.reject();
    // Same dialog as above with the extra true argument, photographed as the fallback warning.
    InsecureConnectionDialog fallback(&window, QStringLiteral("127.0.0.1"), server.port(), true);
    fallback.show();
    shoot(&fallback, "06-tls-fallback-warning");
    fallback.reject();

    CertificateProblem problem;
    // Kind Changed with a fingerprint differing from the trusted one.
    problem.kind = CertificateProblem::Kind::Changed;
    problem.sha256 = QString(64, QLatin1Char('b'));
    problem.trustedSha256 = QString(64, QLatin1Char('a'));
    problem.host = QStringLiteral("127.0.0.1");
    problem.subject = problem.issuer = QStringLiteral("CN=nas.local");
    problem.code = 18;
    CertificateDialog certificate(&window, problem);
    certificate.show();
    shoot(&certificate, "07-certificate-on-refresh");
    certificate.reject();

    // Built here from uiText keys and messageBoxFlags(); its informative text lists both entries.
    QMessageBox question(QMessageBox::Question, uiText(QStringLiteral("LB_SettingChanged")),
                         uiText(QStringLiteral("LB_CloseChangedConnections")),
                         QMessageBox::NoButton, &window, messageBoxFlags());
    question.setInformativeText(QStringLiteral("Local\nOffice"));
    question.addButton(QMessageBox::Close)->setText(uiText(QStringLiteral("LB_Close")));
    question.addButton(QMessageBox::Cancel)->setText(uiText(QStringLiteral("LB_Cancel")));
    question.show();
    shoot(&question, "08-settings-changed-question");
    question.reject();

    QMessageBox remove(
        QMessageBox::Question, uiText(QStringLiteral("ME_Delete")),
        uiText(QStringLiteral("LB_DeleteServerConfirm")).arg(QStringLiteral("Office")),
        QMessageBox::NoButton, &window, messageBoxFlags());
    remove.setInformativeText(uiText(QStringLiteral("LB_DeleteCannotBeUndo")));
    remove.addButton(QMessageBox::Yes)->setText(uiText(QStringLiteral("LB_Yes")));
    remove.addButton(QMessageBox::Cancel)->setText(uiText(QStringLiteral("LB_Cancel")));
    remove.show();
    shoot(&remove, "09-delete-server-question");
    remove.reject();

    // Qt's own input dialog with only its label set to a program text.
    QInputDialog input(&window);
    input.setLabelText(uiText(QStringLiteral("LB_FolderName")));
    input.show();
    shoot(&input, "10-qt-input-dialog");
    input.reject();

    // Back to English with a tab open: every text of the window follows.
    setting = controller->loadSetting();
    // 1 - language flips 0 to 1 and 1 to 0, so the window ends in the other language from the one
    // the run began with.
    setting.language = 1 - language;
    controller->saveSetting(setting);
    // Called directly so the window retranslates while the tab from "Local" is still open.
    window.settingChanged(setting);
    shoot(&window, "11-language-switched");
    // Closes the only open tab, for the picture of the empty window in the new language.
    window.closeTab(0);
    shoot(&window, "12-language-switched-no-tab");
    return 0;
}
