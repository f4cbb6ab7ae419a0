// The server editor and the settings dialog against the real engine, with the settings file
// in a temporary home.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTreeWidget>
#include <QtTest>

#include "dialogs/EditConnctionDialog.h"
#include "dialogs/FtpConfigWidget.h"
#include "dialogs/SettingsDialog.h"
#include "shell/Controller.h"
#include "shell/Translator.h"
#include "shell/tests/ModalAnswer.h"
#include "shell/tests/TestHome.h"

// Runs Qt Test cases against the server editor form (FtpConfigWidget), the edit dialog and the
// settings dialog, finding widgets by object name, driving them, and checking what they show and
// what Controller writes to and reads back from the settings file. init saves a default Setting
// before every case, so each case starts with no servers and default choices. Cases add servers
// through Controller before building a dialog, whose tree and pages then show them. Message boxes
// are answered through answerNextMessageBox, armed before the call that opens the box.
// Q_DECLARE_METATYPE lets ServerSetting be a data column in validation_data.
Q_DECLARE_METATYPE(ServerSetting)

namespace {

// Looks up a descendant by object name; findChild searches recursively by default. A missing
// widget aborts the whole run through qFatal, so a renamed widget fails at once instead of being
// dereferenced as null.
template <typename T>
T* field(QObject* parent, const char* name) {
    auto* found = parent->findChild<T*>(QString::fromLatin1(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

// Sets every field to a non-default value, so comparing a setting after a trip through the form
// checks each field. The password holds a colon, a space and escaped bytes to test text handling.
// The proxy is on, with both a host and a port, so this server passes the proxy rule in
// validation.
ServerSetting fullServer(const QString& name, const QString& folder) {
    ServerSetting s;
    s.name = name;
    s.user = QStringLiteral("user");
    s.password = QStringLiteral("pa:ss \xe2\x9c\x93");
    s.remoteHost = QStringLiteral("127.0.0.1");
    s.remotePort = 2121;
    s.sslMode = 2;
    s.downloadFolder = folder;
    s.preserveFileTime = true;
    s.maxConnCnt = 3;
    s.keepAlive = 30;
    s.useProxy = true;
    s.proxyType = QStringLiteral("http");
    s.proxyHost = QStringLiteral("127.0.0.2");
    s.proxyPort = 3128;
    s.proxyUser = QStringLiteral("proxy");
    s.proxyPassword = QStringLiteral("proxy secret");
    return s;
}

// Returns the raw bytes of the settings file, or an empty array when the file cannot be opened.
QByteArray settingsFileText() {
    QFile file(Controller::settingsFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// _folder is a temporary directory that exists for the whole run. Its own path serves as an
// existing download folder, and paths under it that are never created serve as missing ones.
class EditorAndSettingsTest : public QObject {
    Q_OBJECT

    QTemporaryDir _folder;

  private slots:
    // Controller must exist before any dialog is built. Language 0 is the one whose texts the
    // comparisons below spell out.
    void initTestCase() {
        QVERIFY(Controller::instance());
        Translator::instance().setLanguage(0);
    }

    // Overwriting the stored settings with a default Setting removes the servers and choices that
    // earlier cases saved.
    void init() { Controller::instance()->saveSetting(Setting()); }

    // The tlsMode combo index is 0 for plain, 1 for implicit and 2 for explicit, as the row names
    // show. The port moves only between 21 and 990. For example, 21 becomes 990 when implicit is
    // chosen, and 990 goes back to 21 when implicit is left. A custom port such as 2121 is kept,
    // and 21 stays 21 under explicit.
    void portFollowsImplicitTls_data() {
        QTest::addColumn<int>("startPort");
        QTest::addColumn<int>("mode");
        QTest::addColumn<int>("port");
        QTest::newRow("21 to implicit") << 21 << 1 << 990;
        QTest::newRow("990 to explicit") << 990 << 2 << 21;
        QTest::newRow("990 to plain") << 990 << 0 << 21;
        QTest::newRow("2121 stays") << 2121 << 1 << 2121;
        QTest::newRow("21 to explicit stays") << 21 << 2 << 21;
    }

    void portFollowsImplicitTls() {
        QFETCH(int, startPort);
        QFETCH(int, mode);
        QFETCH(int, port);
        FtpConfigWidget form;
        ServerSetting s;
        s.sslMode = mode == 0 ? 3 : 0;
        s.remotePort = startPort;
        // True opens the form for a new server. The false case in the next test shows the name
        // field disabled.
        form.showServerSetting(s, true);
        field<QComboBox>(&form, "tlsMode")->setCurrentIndex(mode);
        // Row "21 to implicit": the form starts on port 21, index 1 is chosen, and the spin box
        // must read 990.
        QCOMPARE(field<QSpinBox>(&form, "port")->value(), port);
    }

    void formShowsAndReturnsEveryField() {
        FtpConfigWidget form;
        const ServerSetting s = fullServer(QStringLiteral("full"), _folder.path());
        // With false, the form is for an existing server, so its name cannot be edited.
        form.showServerSetting(s, false);
        QVERIFY(!field<QLineEdit>(&form, "name")->isEnabled());
        // A true preserveFileTime shows as index 0, so index 1 means false, as the edit below
        // confirms.
        QCOMPARE(field<QComboBox>(&form, "preserveFileTime")->currentIndex(), 0);
        QCOMPARE(field<QLineEdit>(&form, "proxyPort")->text(), QStringLiteral("3128"));
        QCOMPARE(field<QLineEdit>(&form, "proxyPassword")->echoMode(), QLineEdit::Password);
        // The combo shows a label while the stored value stays the short key. "http" is shown as
        // "HTTP CONNECT", and index 2 stores "socks4a".
        QCOMPARE(field<QComboBox>(&form, "proxyType")->currentText(),
                 QStringLiteral("HTTP CONNECT"));
        const ServerSetting back = form.editedServerSetting();
        // If nothing is touched, the form returns a setting equal to the one shown, compared field
        // by field through ServerSetting's equality.
        QVERIFY(back == s);
        QCOMPARE(back.proxyType, QStringLiteral("http"));

        // Edits of the proxy group are kept, as are those of the other fields.
        field<QComboBox>(&form, "preserveFileTime")->setCurrentIndex(1);
        field<QLineEdit>(&form, "proxyHost")->setText(QStringLiteral("proxy.local"));
        field<QComboBox>(&form, "proxyType")->setCurrentIndex(2);
        const ServerSetting edited = form.editedServerSetting();
        QCOMPARE(edited.preserveFileTime, false);
        QCOMPARE(edited.proxyHost, QStringLiteral("proxy.local"));
        QCOMPARE(edited.proxyType, QStringLiteral("socks4a"));
    }

    void activeModeTakesTheProxyAway() {
        FtpConfigWidget form;
        form.showServerSetting(fullServer(QStringLiteral("p"), _folder.path()), true);
        auto* useProxy = field<QCheckBox>(&form, "useProxy");
        auto* proxyHost = field<QLineEdit>(&form, "proxyHost");
        QVERIFY(proxyHost->isEnabled());
        // Switching transferMode to index 1 unchecks useProxy and disables the whole proxy group.
        // Switching back to index 0 re-enables the group and the checkbox but leaves useProxy
        // unchecked. So proxyHost stays disabled and the edited setting reports no proxy.
        field<QComboBox>(&form, "transferMode")->setCurrentIndex(1);
        QVERIFY(!useProxy->isChecked());
        QVERIFY(!field<QWidget>(&form, "proxyGroup")->isEnabled());
        QVERIFY(!proxyHost->isEnabled());
        field<QComboBox>(&form, "transferMode")->setCurrentIndex(0);
        QVERIFY(field<QWidget>(&form, "proxyGroup")->isEnabled());
        QVERIFY(useProxy->isEnabled());
        QVERIFY(!proxyHost->isEnabled());
        QCOMPARE(form.editedServerSetting().useProxy, false);
    }

    // Each row copies a valid server and changes one thing. An empty error means the server
    // passes. The rows pin the rules down. A blank name is allowed. Only an exact-case match
    // against an existing name counts as taken, so "server 1" passes. Host is checked before port.
    // Proxy host and port are checked only while the proxy is on.
    void validation_data() {
        QTest::addColumn<ServerSetting>("server");
        QTest::addColumn<QString>("error");
        const ServerSetting good = fullServer(QStringLiteral("good"), _folder.path());
        // Takes any callable that edits a ServerSetting in place, and applies it to a fresh copy
        // of good, so each row starts from the same valid server.
        auto with = [&](auto change) {
            ServerSetting s = good;
            change(s);
            return s;
        };
        QTest::newRow("valid") << good << "";
        QTest::newRow("blank name passes") << with([](ServerSetting& s) { s.name = "  "; }) << "";
        QTest::newRow("port 65535") << with([](ServerSetting& s) { s.remotePort = 65535; }) << "";
        QTest::newRow("proxy off needs no address") << with([](ServerSetting& s) {
            s.useProxy = false;
            s.proxyHost.clear();
        }) << "";
        const QString badName = QStringLiteral(
            "Name cannot be \"*\", \".\" or \"..\", nor contain \"/\", \"\\\" or control "
            "characters");
        QTest::newRow("empty name")
            << with([](ServerSetting& s) { s.name.clear(); }) << "Name cannot be empty";
        QTest::newRow("star") << with([](ServerSetting& s) { s.name = "*"; }) << badName;
        QTest::newRow("dot dot") << with([](ServerSetting& s) { s.name = ".."; }) << badName;
        QTest::newRow("slash") << with([](ServerSetting& s) { s.name = "a/b"; }) << badName;
        QTest::newRow("backslash") << with([](ServerSetting& s) { s.name = "a\\b"; }) << badName;
        QTest::newRow("line feed") << with([](ServerSetting& s) { s.name = "a\nb"; }) << badName;
        QTest::newRow("taken") << with([](ServerSetting& s) { s.name = "Server 1"; })
                               << "A server named \"Server 1\" already exists";
        QTest::newRow("taken needs the same case")
            << with([](ServerSetting& s) { s.name = "server 1"; }) << "";
        QTest::newRow("empty host")
            << with([](ServerSetting& s) { s.remoteHost.clear(); }) << "RemoteHost cannot be empty";
        QTest::newRow("port 0") << with([](ServerSetting& s) { s.remotePort = 0; })
                                << "RemotePort is invalid, valid port number is 1~65535";
        QTest::newRow("empty host before port") << with([](ServerSetting& s) {
            s.remoteHost.clear();
            s.remotePort = 0;
        }) << "RemoteHost cannot be empty";
        QTest::newRow("no download folder")
            << with([](ServerSetting& s) { s.downloadFolder.clear(); })
            << "DownloadFolder is not an existing folder";
        QTest::newRow("missing download folder")
            << with([&](ServerSetting& s) { s.downloadFolder = _folder.filePath("missing"); })
            << "DownloadFolder is not an existing folder";
        QTest::newRow("proxy without host") << with([](ServerSetting& s) { s.proxyHost.clear(); })
                                            << "Proxy needs a host and a port between 1 and 65535";
        QTest::newRow("proxy without port") << with([](ServerSetting& s) { s.proxyPort = 0; })
                                            << "Proxy needs a host and a port between 1 and 65535";
    }

    void validation() {
        QFETCH(ServerSetting, server);
        QFETCH(QString, error);
        // The second argument lists the names already in use, which makes "Server 1" taken in the
        // rows above.
        QCOMPARE(EditConnctionDialog::validationError(server, {QStringLiteral("Server 1")}), error);
    }

    void saveWithAnErrorKeepsTheEditorOpen() {
        ServerSetting s;
        s.name = QStringLiteral("Server 1");
        s.downloadFolder = _folder.path();
        // The server has a name and an existing folder but no host, so the first accept fails on
        // the host rule.
        EditConnctionDialog editor(s, nullptr, {});
        editor.show();
        QString shown;
        // Armed before accept, because accept opens a modal box and returns only after the box is
        // closed.
        answerNextMessageBox([&](QMessageBox* box) {
            shown = box->text();
            press(box, QMessageBox::Ok);
        });
        editor.accept();
        QCOMPARE(shown, QStringLiteral("RemoteHost cannot be empty"));
        QVERIFY(editor.isVisible());
        // A refused accept leaves the dialog open, with result 0, the initial Rejected value.
        QCOMPARE(editor.result(), 0);

        // With a host filled in, the same accept passes validation and closes the dialog as
        // Accepted.
        field<QLineEdit>(&editor, "host")->setText(QStringLiteral("127.0.0.1"));
        editor.accept();
        QCOMPARE(editor.result(), int(QDialog::Accepted));
        QCOMPARE(editor.configWidget()->editedServerSetting().remoteHost,
                 QStringLiteral("127.0.0.1"));
    }

    void serversOnlyShowsTheServers() {
        Controller* controller = Controller::instance();
        controller->addServerSetting(fullServer(QStringLiteral("A"), _folder.path()));
        controller->addServerSetting(fullServer(QStringLiteral("B"), _folder.path()));
        // True selects servers-only mode. The tree has three top-level items, and only the second,
        // the server group, is visible, with one child per stored server.
        SettingsDialog dialog(nullptr, true);
        dialog.show();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Manage Servers"));
        auto* tree = field<QTreeWidget>(&dialog, "tree");
        QVERIFY(tree->topLevelItem(0)->isHidden());
        QVERIFY(!tree->topLevelItem(1)->isHidden());
        QVERIFY(tree->topLevelItem(2)->isHidden());
        QCOMPARE(tree->topLevelItem(1)->childCount(), 2);
        auto* pages = field<QStackedWidget>(&dialog, "SettingsStackedWidget");
        // The first server's page is shown first. A page's object name equals the text of its tree
        // item, and existing servers cannot be renamed.
        QCOMPARE(pages->currentWidget()->objectName(), tree->topLevelItem(1)->child(0)->text(0));
        QVERIFY(!field<QLineEdit>(pages->currentWidget(), "name")->isEnabled());

        QSignalSpy changed(&dialog, &SettingsDialog::settingChanged);
        // Accepting with no edits emits nothing and reports Rejected.
        dialog.accept();
        QCOMPARE(changed.size(), 0);  // nothing changed: nothing saved, nothing announced
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
    }

    void settingsWrittenThroughTheDialogLoadBack() {
        Controller* controller = Controller::instance();
        controller->addServerSetting(fullServer(QStringLiteral("srv"), _folder.path()));
        SettingsDialog dialog(nullptr, false);
        dialog.show();
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Settings"));
        auto* sizeFormat = field<QComboBox>(&dialog, "fileSizeFormat");
        auto* precision = field<QComboBox>(&dialog, "fileSizePrecision");
        // Precision is enabled only while the size format is index 1. Switching back to 0 disables
        // it but keeps index 3, so the announced setting carries format 0 with precision 3.
        sizeFormat->setCurrentIndex(0);
        QVERIFY(!precision->isEnabled());
        sizeFormat->setCurrentIndex(1);
        QVERIFY(precision->isEnabled());
        precision->setCurrentIndex(3);
        sizeFormat->setCurrentIndex(0);  // disabled, and still keeps its index
        field<QComboBox>(&dialog, "logMode")->setCurrentIndex(3);
        field<QComboBox>(&dialog, "language")->setCurrentIndex(1);
        field<QSpinBox>(&dialog, "connectTimeout")->setValue(17);
        field<QSpinBox>(&dialog, "readTimeout")->setValue(9);
        // Each server page is found by its object name, which is the server's name.
        QWidget* page = dialog.findChild<QWidget*>(QStringLiteral("srv"));
        field<QLineEdit>(page, "host")->setText(QStringLiteral("localhost"));
        field<QSpinBox>(page, "keepAlive")->setValue(15);
        field<QComboBox>(page, "proxyType")->setCurrentIndex(1);

        QSignalSpy changed(&dialog, &SettingsDialog::settingChanged);
        dialog.accept();
        QCOMPARE(changed.size(), 1);
        // settingChanged carries the new Setting as its first argument.
        const Setting announced = changed[0][0].value<Setting>();
        QCOMPARE(announced.language, 1);
        QCOMPARE(announced.logLevel, 3);
        QCOMPARE(announced.fileSizeFormat, 0);
        QCOMPARE(announced.fileSizePrecision, 3);
        QCOMPARE(announced.connectTimeout, 17);
        QCOMPARE(announced.servers.value("srv").remoteHost, QStringLiteral("localhost"));

        // A fresh load of the saved file gives the same settings back.
        controller->loadSettingsFile();
        const Setting loaded = controller->loadSetting();
        // proxyType is compared on its own before the whole Setting, so a mismatch in that field
        // is named in the failure.
        QCOMPARE(loaded.servers.value("srv").proxyType, announced.servers.value("srv").proxyType);
        QVERIFY(loaded == announced);
        controller->saveSetting(Setting());
    }

    // The rule for targets that exist and verification go from the dialog into the settings
    // file and come back from it, each choice as itself.
    void transferChoicesRoundTrip_data() {
        // The combo index follows the ExistingRule order, 0 Ask through 6 OverwriteIfSizeDiffers.
        // verify alternates, so both checkbox states are saved.
        QTest::addColumn<int>("index");
        QTest::addColumn<ExistingRule>("rule");
        QTest::addColumn<bool>("verify");
        QTest::newRow("ask") << 0 << ExistingRule::Ask << false;
        QTest::newRow("overwrite") << 1 << ExistingRule::Overwrite << true;
        QTest::newRow("resume") << 2 << ExistingRule::Resume << false;
        QTest::newRow("rename") << 3 << ExistingRule::Rename << true;
        QTest::newRow("skip") << 4 << ExistingRule::Skip << false;
        QTest::newRow("if newer") << 5 << ExistingRule::OverwriteIfNewer << true;
        QTest::newRow("if size differs") << 6 << ExistingRule::OverwriteIfSizeDiffers << false;
    }
    void transferChoicesRoundTrip() {
        QFETCH(int, index);
        QFETCH(ExistingRule, rule);
        QFETCH(bool, verify);
        Controller* controller = Controller::instance();
        {
            SettingsDialog dialog(nullptr, false);
            dialog.show();
            auto* rules = field<QComboBox>(&dialog, "existingFileRule");
            auto* verifying = field<QCheckBox>(&dialog, "verifyTransfers");
            // What a fresh settings file holds: ask, and verify.
            QCOMPARE(rules->count(), 7);
            QCOMPARE(rules->currentIndex(), 0);
            QVERIFY(verifying->isChecked());
            rules->setCurrentIndex(index);
            verifying->setChecked(verify);
            dialog.accept();
        }
        // Reloading from disk proves accept wrote the choice, rather than only keeping it in
        // memory.
        controller->loadSettingsFile();
        const Setting loaded = controller->loadSetting();
        QCOMPARE(loaded.existingFileRule, rule);
        QCOMPARE(loaded.verifyTransfers, verify);
        SettingsDialog again(nullptr, false);
        again.show();
        // A new dialog must select the same index and checkbox state from the loaded settings.
        QCOMPARE(field<QComboBox>(&again, "existingFileRule")->currentIndex(), index);
        QCOMPARE(field<QCheckBox>(&again, "verifyTransfers")->isChecked(), verify);
    }

    void deletingAServerIsSavedAtOnce() {
        Controller* controller = Controller::instance();
        controller->addServerSetting(fullServer(QStringLiteral("keep"), _folder.path()));
        controller->addServerSetting(fullServer(QStringLiteral("drop"), _folder.path()));
        SettingsDialog dialog(nullptr, true);
        dialog.show();
        auto* servers = field<QTreeWidget>(&dialog, "tree")->topLevelItem(1);
        // The order of the two server items is not assumed, so the item whose text is "drop" is
        // picked.
        QTreeWidgetItem* drop =
            servers->child(0)->text(0) == "drop" ? servers->child(0) : servers->child(1);
        field<QTreeWidget>(&dialog, "tree")->setCurrentItem(drop);
        // Asked first: Cancel keeps it.
        QString asked;
        // Cancel on the confirmation leaves both the tree and the controller with two servers.
        answerNextMessageBox([&](QMessageBox* box) {
            asked = box->text();
            press(box, QMessageBox::Cancel);
        });
        field<QAction>(&dialog, "deleteAction")->trigger();
        QCOMPARE(asked, QStringLiteral("Do you want to delete the server drop?"));
        QCOMPARE(servers->childCount(), 2);
        QCOMPARE(controller->serverSettings().size(), 2);
        // Yes removes the tree item and the controller's entry at once, before any Save.
        answerNextMessageBox([](QMessageBox* box) { press(box, QMessageBox::Yes); });
        field<QAction>(&dialog, "deleteAction")->trigger();
        QCOMPARE(servers->childCount(), 1);
        QCOMPARE(controller->serverSettings().keys(), QStringList{"keep"});
        // The deleted server's page must either be gone or be no longer part of the stack.
        QVERIFY(!dialog.findChild<FtpConfigWidget*>(QStringLiteral("drop")) ||
                dialog.findChild<QStackedWidget*>()->indexOf(
                    dialog.findChild<FtpConfigWidget*>(QStringLiteral("drop"))) < 0);

        // The deletion is already saved, so Save finds nothing else to apply.
        QSignalSpy changed(&dialog, &SettingsDialog::settingChanged);
        dialog.accept();
        QCOMPARE(changed.size(), 0);
        QCOMPARE(controller->serverSettings().keys(), QStringList{"keep"});
    }

    // A new account has no download folder yet: the proposed one, the desktop's own, is made
    // on Save; a typed folder that does not exist is refused as before.
    void newServerWithoutADownloadsFolder() {
        // Removing the platform's download folder leaves the default folder of a fresh
        // ServerSetting, checked below to be that path, missing on disk.
        const QString standard = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        QDir(standard).removeRecursively();
        QVERIFY(!QFileInfo::exists(standard));
        ServerSetting fresh;
        fresh.name = QStringLiteral("new");
        fresh.remoteHost = QStringLiteral("ftp.example.org");
        QCOMPARE(fresh.downloadFolder, standard);

        // First case: a typed folder that does not exist is refused with a message box. It is not
        // created, and the dialog keeps its initial Rejected result.
        EditConnctionDialog typed(fresh);
        auto* folder = field<QLineEdit>(&typed, "downloadFolder");
        QVERIFY(folder->isEnabled());
        folder->setText(_folder.filePath(QStringLiteral("typo")));
        QString refused;
        answerNextMessageBox([&](QMessageBox* box) {
            refused = box->text();
            box->accept();
        });
        typed.accept();
        QCOMPARE(refused, QStringLiteral("DownloadFolder is not an existing folder"));
        QVERIFY(!QFileInfo::exists(_folder.filePath(QStringLiteral("typo"))));
        QCOMPARE(typed.result(), int(QDialog::Rejected));

        // Second case: the proposed default folder is left untouched. Accept creates it and closes
        // as Accepted without any box.
        EditConnctionDialog proposed(fresh);
        refused.clear();
        // Armed anyway, so a box that did appear would be recorded in refused and fail the check
        // below, instead of blocking the run.
        auto answering = answerNextMessageBox([&](QMessageBox* box) {
            refused = box->text();
            box->accept();
        });
        proposed.accept();
        if (answering)
            answering->stop();  // no box came: the accept returned without one
        QCOMPARE(refused, QString());
        QCOMPARE(proposed.result(), int(QDialog::Accepted));
        QVERIFY(QFileInfo(standard).isDir());
        QCOMPARE(proposed.configWidget()->editedServerSetting().downloadFolder, standard);
    }

    // Every page fits a small laptop screen: the dialog stays on the screen with its buttons.
    void settingsDialogFitsTheScreen() {
        // A server is added so the dialog also holds a server page when its size is measured.
        Controller::instance()->addServerSetting(fullServer(QStringLiteral("s"), _folder.path()));
        SettingsDialog dialog(nullptr, false);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QRect available = dialog.screen()->availableGeometry();
        // After the window is exposed, its frame must lie inside the available screen area. The
        // failure message prints its size as width x height.
        QVERIFY2(available.contains(dialog.geometry()),
                 qPrintable(QStringLiteral("%1x%2").arg(dialog.width()).arg(dialog.height())));
        // The range-for's init-statement finds the stack once. Only its direct children are pages;
        // the widgets inside them are not.
        for (QStackedWidget* pages = dialog.findChild<QStackedWidget*>();
             QWidget * page : pages->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            pages->setCurrentWidget(page);
            // Each page in turn is made current, and the dialog's minimum height must still fit
            // the available height.
            QVERIFY(dialog.minimumSizeHint().height() <= available.height());
        }
    }

    void aChangedServerMustPassTheRules() {
        Controller* controller = Controller::instance();
        // The download folder points to a path that is never created, so this stored server fails
        // the folder rule.
        ServerSetting old = fullServer(QStringLiteral("old"), _folder.filePath("gone"));
        // Written by hand or on another machine: the folder does not exist here.
        Setting setting;
        setting.servers.insert(old.name, old);
        setting.readTimeout = 7;
        // Saved directly through Controller, bypassing validation, with readTimeout 7 so the
        // change to 8 below is a real change.
        controller->saveSetting(setting);

        SettingsDialog dialog(nullptr, false);
        dialog.show();
        field<QSpinBox>(&dialog, "readTimeout")->setValue(8);
        QSignalSpy changed(&dialog, &SettingsDialog::settingChanged);
        dialog.accept();  // the untouched server does not block other changes
        QCOMPARE(changed.size(), 1);

        // Servers-only mode. Clearing the host of the stored server makes it a changed server that
        // must pass the rules.
        SettingsDialog again(nullptr, true);
        again.show();
        QWidget* page = again.findChild<QWidget*>(QStringLiteral("old"));
        field<QLineEdit>(page, "host")->clear();
        QString shown;
        answerNextMessageBox([&](QMessageBox* box) {
            shown = box->text();
            press(box, QMessageBox::Ok);
        });
        again.accept();
        QCOMPARE(shown, QStringLiteral("RemoteHost cannot be empty"));
        QVERIFY(again.isVisible());
        // The refused accept saved nothing: the controller still holds the original host.
        QCOMPARE(controller->serverSetting(QStringLiteral("old")).remoteHost,
                 QStringLiteral("127.0.0.1"));
    }

    void clearTextPasswordsAreEncryptedByTheFirstSave() {
        // The key names here form the settings file's JSON layout, which loadSettingsFile reads.
        // Both passwords are written as plain text.
        QJsonObject server{{"Name", "hand"},
                           {"RemoteHost", "127.0.0.1"},
                           {"RemotePort", 21},
                           {"SSLMode", 3},
                           {"Username", "me"},
                           {"Password", "clear-text-secret"},
                           {"ProxyPassword", "clear-proxy-secret"},
                           {"DownloadFolder", _folder.path()}};
        // The file is opened inside its own block, so it is closed before loadSettingsFile reads
        // it.
        QJsonObject root{{"FtpConfigs", QJsonArray{server}}, {"Language", "English"}};
        {
            QFile file(Controller::settingsFilePath());
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(QJsonDocument(root).toJson());
        }
        Controller* controller = Controller::instance();
        controller->loadSettingsFile();
        // A plain-text password loads as is.
        QCOMPARE(controller->serverSetting("hand").password, QStringLiteral("clear-text-secret"));

        SettingsDialog dialog(nullptr, false);
        dialog.show();
        // A change is needed because accepting with nothing changed saves nothing.
        field<QSpinBox>(&dialog, "connectTimeout")->setValue(12);
        dialog.accept();
        const QByteArray saved = settingsFileText();
        // After the save, neither secret appears as raw bytes in the file, yet loading the file
        // gives both back unchanged.
        QVERIFY(!saved.contains("clear-text-secret"));
        QVERIFY(!saved.contains("clear-proxy-secret"));
        controller->loadSettingsFile();
        const ServerSetting back = controller->serverSetting("hand");
        QCOMPARE(back.password, QStringLiteral("clear-text-secret"));
        QCOMPARE(back.proxyPassword, QStringLiteral("clear-proxy-secret"));
    }
};

TARNWICK_TEST_MAIN(EditorAndSettingsTest)
#include "EditorAndSettingsTest.moc"
