// The password field, the tray's slots and the about box.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

#include "dialogs/AboutDialog.h"
#include "dialogs/MyPasswordLineEdit.h"
#include "dialogs/MySystemTray.h"
#include "shell/Translator.h"

class SmallWidgetsTest : public QObject {
    Q_OBJECT

  private slots:
    // Language 0 holds for every test, so the texts compared below ("About", "OK", "Build
    // Target:") are the English ones.
    void initTestCase() { Translator::instance().setLanguage(0); }

    void passwordIsShownOnlyWhileTheButtonIsHeld() {
        MyPasswordLineEdit edit;
        edit.setText(QStringLiteral("secret"));
        // The edit is shown because isVisible stays false for the children of a hidden widget.
        edit.show();
        QCOMPARE(edit.echoMode(), QLineEdit::Password);
        auto* button = edit.findChild<QToolButton*>();
        QVERIFY(button);
        QVERIFY(button->isVisible());
        QCOMPARE(button->cursor().shape(), Qt::PointingHandCursor);

        // The text is readable only between press and release; after release displayText holds
        // mask characters instead.
        QTest::mousePress(button, Qt::LeftButton);
        QCOMPARE(edit.echoMode(), QLineEdit::Normal);
        QCOMPARE(edit.displayText(), QStringLiteral("secret"));
        QTest::mouseRelease(button, Qt::LeftButton);
        QCOMPARE(edit.echoMode(), QLineEdit::Password);
        QVERIFY(edit.displayText() != QStringLiteral("secret"));
    }

    void trayHidesAndShowsTheWindow() {
        QWidget window;
        window.show();
        MySystemTray tray(&window);
        tray.setUp();

        tray.hideMainWindow();
        QVERIFY(window.windowState() & Qt::WindowMinimized);
        // A second hide must leave a minimised window minimised, not restore it.
        tray.hideMainWindow();  // already minimised: unchanged
        QVERIFY(window.windowState() & Qt::WindowMinimized);

        tray.showMainWindow();
        QVERIFY(!(window.windowState() & Qt::WindowMinimized));
        QVERIFY(window.windowState() & Qt::WindowActive);
    }

    void trayReactsToDoubleClicksOnly() {
        QWidget window;
        window.show();
        MySystemTray tray(&window);
        tray.setUp();
        tray.hideMainWindow();

        // Single clicks and context requests must leave the minimised window alone; only
        // DoubleClick restores it.
        tray.sysTrayIconActivated(QSystemTrayIcon::Trigger);
        tray.sysTrayIconActivated(QSystemTrayIcon::Context);
        QVERIFY(window.windowState() & Qt::WindowMinimized);
        tray.sysTrayIconActivated(QSystemTrayIcon::DoubleClick);
        QVERIFY(!(window.windowState() & Qt::WindowMinimized));
    }

    void showLeavesAnActiveWindowAlone() {
        QWidget window;
        window.show();
        QApplication::setActiveWindow(&window);
        QVERIFY(window.isActiveWindow());
        window.setWindowState(Qt::WindowMaximized);
        MySystemTray tray(&window);
        tray.setUp();
        tray.showMainWindow();
        // The exact comparison means no flag is added or removed: the window stays maximised and
        // is not minimised or otherwise touched.
        QCOMPARE(window.windowState(), Qt::WindowStates(Qt::WindowMaximized));
    }

    void trayQuitClosesTheWindow() {
        QWidget window;
        window.show();
        MySystemTray tray(&window);
        tray.setUp();
        tray.quitMainWindow();
        // Quitting through the tray only has to hide the window here; the window object itself
        // still exists afterwards.
        QVERIFY(!window.isVisible());
    }

    void buildVersionCountsDaysSince2021_data() {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<qint64>("version");
        QTest::newRow("first day") << QDate(2021, 1, 1) << qint64(0);
        // 2022-10-04 is 365 days of 2021 plus 276 days into 2022 (273 to the end of September plus
        // 3), giving 641.
        QTest::newRow("leap year crossed") << QDate(2022, 10, 4) << qint64(641);
    }

    void buildVersionCountsDaysSince2021() {
        QFETCH(QDate, date);
        QFETCH(qint64, version);
        QCOMPARE(AboutDialog::buildVersion(date), version);
    }

    void aboutBox() {
        QVERIFY(AboutDialog::buildDate().isValid());
        AboutDialog dialog;
        QCOMPARE(dialog.windowTitle(), QStringLiteral("About"));
        QStringList texts;
        // Labels are compared whole, so each expected text must be one label's entire text.
        for (const QLabel* label : dialog.findChildren<QLabel*>())
            texts.append(label->text());
        QVERIFY(texts.contains(QStringLiteral("Tarnwick FTP 2.0.0.0")));
        QVERIFY(texts.contains(AboutDialog::buildDate().toString(QStringLiteral("yyyy-MM-dd"))));
        QVERIFY(texts.contains(QStringLiteral("Build Target:")));

        // The OK button is found by its English text and must be the default, so Enter accepts the
        // dialog.
        QPushButton* ok = nullptr;
        for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
            if (button->text() == QStringLiteral("OK"))
                ok = button;
        }
        QVERIFY(ok && ok->isDefault());
        dialog.show();
        ok->click();
        // Clicking OK must both give Accepted as the result and hide the dialog.
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
    }
};

// QTEST_MAIN creates the application the widgets need and runs every private slot; the moc include
// is required because the Q_OBJECT class is declared in this .cpp.
QTEST_MAIN(SmallWidgetsTest)
#include "SmallWidgetsTest.moc"
