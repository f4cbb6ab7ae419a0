// The plain-FTP warning, the option dialog and the reconnect dialog.
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QtTest>

#include "dialogs/InsecureConnectionDialog.h"
#include "dialogs/RadioButtonDialog.h"
#include "dialogs/ReconnectDialog.h"
#include "shell/Translator.h"

namespace {

// The button order of the GTK platform theme (Cancel before OK) in any style, so the offscreen
// platform meets the dialogs as a GNOME or Xfce desktop shows them.
class GnomeButtonOrder : public QProxyStyle {
  public:
    // Checks three small dialogs (the plain-FTP warning, the option chooser and the reconnect
    // dialog) through child widgets found by object name, with language 0, whose texts the checks
    // spell out. GnomeButtonOrder wraps Fusion and reports the GNOME layout only for
    // SH_DialogButtonLayout. This lets returnPressesOk run each dialog once with OK first and once
    // with Cancel first. The scope guard there puts Fusion back afterwards; QApplication takes
    // ownership of a style passed to setStyle.
    GnomeButtonOrder() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returned) const override {
        if (hint == SH_DialogButtonLayout)
            return QDialogButtonBox::GnomeLayout;
        return QProxyStyle::styleHint(hint, option, widget, returned);
    }
};

}  // namespace

class PromptsTest : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() { Translator::instance().setLanguage(0); }

    void insecureWarningShowsTheServer() {
        // The host text contains markup, but its label is plain text, so the tags appear literally
        // instead of being rendered.
        InsecureConnectionDialog dialog(nullptr, QStringLiteral("<b>host</b>"), 21);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Insecure FTP connection"));
        QCOMPARE(dialog.findChild<QLabel*>("portValue")->text(), QStringLiteral("21"));
        QCOMPARE(dialog.findChild<QLabel*>("hostValue")->textFormat(), Qt::PlainText);
        QVERIFY(!dialog.allowAlways());
        auto* allow = dialog.findChild<QRadioButton*>("allowAlways");
        // Clicking the checked radio button a second time leaves it checked.
        allow->click();
        allow->click();  // a radio button stays checked
        QVERIFY(dialog.allowAlways());
        dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
    }

    void optionsStartWithTheFirst() {
        // An empty description creates no description label, and the first of the given options
        // starts selected.
        RadioButtonDialog plain(nullptr, QStringLiteral("t"), QString(), {"one", "two"});
        QVERIFY(!plain.findChild<QLabel*>("description"));
        QCOMPARE(plain.windowTitle(), QStringLiteral("t"));
        QCOMPARE(plain.selectedIndex(), 0);
        plain.findChildren<QRadioButton*>().at(1)->click();
        QCOMPARE(plain.selectedIndex(), 1);
        QVERIFY(!plain.findChildren<QRadioButton*>().at(0)->isChecked());

        // With no options there is nothing to select, so selectedIndex is -1.
        RadioButtonDialog described(nullptr, QString(), QStringLiteral("why"), {});
        QCOMPARE(described.findChild<QLabel*>("description")->text(), QStringLiteral("why"));
        QCOMPARE(described.selectedIndex(), -1);
    }

    void returnPressesOk_data() {
        QTest::addColumn<bool>("gnomeOrder");
        QTest::newRow("OK first") << false;
        QTest::newRow("Cancel first") << true;
    }

    // The plain-FTP warning and the already-connected choice: Return is their OK and changes
    // no choice, also where Return presses the focused button (the GTK platform theme, whose
    // button order is Cancel first).
    void returnPressesOk() {
        QFETCH(bool, gnomeOrder);
        if (gnomeOrder)
            QApplication::setStyle(new GnomeButtonOrder);
        const auto restoreStyle = qScopeGuard(
            [] { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); });
        InsecureConnectionDialog warning(nullptr, QStringLiteral("h"), 21);
        RadioButtonDialog choice(nullptr, QStringLiteral("t"), QStringLiteral("d"),
                                 {QStringLiteral("one"), QStringLiteral("two")});
        // For each dialog, OK must be both the default button and the focused widget. Return sent
        // to it must accept the dialog under either button order.
        for (QDialog* dialog : {static_cast<QDialog*>(&warning), static_cast<QDialog*>(&choice)}) {
            dialog->show();
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            auto* ok = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
            QVERIFY(ok->isDefault());
            QCOMPARE(dialog->focusWidget(), ok);
            QTest::keyClick(ok, Qt::Key_Return);
            QCOMPARE(dialog->result(), int(QDialog::Accepted));
        }
        // Afterwards no radio choice has changed: allowAlways stays off and option 0 stays
        // selected.
        QVERIFY(!warning.allowAlways());
        QCOMPARE(choice.selectedIndex(), 0);
    }

    void reconnectDialogAnimatesAndCancels() {
        ReconnectDialog dialog;
        // Before any attempt, the retry label reads "0/0".
        QCOMPARE(dialog.findChild<QLabel*>("retryValue")->text(), QStringLiteral("0/0"));
        dialog.showAttempt(QStringLiteral("example.org"), 2121, 2, 5);
        QCOMPARE(dialog.findChild<QLabel*>("hostValue")->text(),
                 QStringLiteral("example.org:2121"));
        QCOMPARE(dialog.findChild<QLabel*>("retryValue")->text(), QStringLiteral("2/5"));

        auto* status = dialog.findChild<QLabel*>("status");
        const QString base = QStringLiteral("Try to reconnect to the server");
        // Each tick adds one dot, up to five. The sixth tick wraps back to the base text followed
        // by a single space.
        for (int i = 0; i < 5; ++i)
            dialog.timeout();
        QCOMPARE(status->text(), base + QStringLiteral(" ....."));
        dialog.timeout();
        QCOMPARE(status->text(), base + QStringLiteral(" "));

        dialog.show();
        QSignalSpy cancelled(&dialog, &ReconnectDialog::cancelled);
        // Escape emits cancelled once and hides the dialog, yet the result reads Accepted.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QCOMPARE(cancelled.size(), 1);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Accepted));

        // reset removes the dots, leaving the base text alone.
        dialog.reset();
        QCOMPARE(status->text(), base);

        // The button follows a change of language as the labels do.
        Translator::instance().setLanguage(1);
        dialog.reset();
        QCOMPARE(dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->text(),
                 uiText(QStringLiteral("LB_Cancel")));
        QVERIFY(dialog.windowTitle() != QStringLiteral("Reconnect"));
        Translator::instance().setLanguage(0);
    }
};

QTEST_MAIN(PromptsTest)
#include "PromptsTest.moc"
