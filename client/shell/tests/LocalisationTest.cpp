// The language files, the Translator's line rules and the two message functions.
#include <QDialogButtonBox>
#include <QFile>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include "shell/MessageBoxes.h"
#include "shell/Translator.h"
#include "shell/tests/ModalAnswer.h"

namespace {

// Checks the Translator's line rules, the two language resource files, Qt's own texts after a
// switch, the button sets of askQuestion and the box of showErrorMessage. keysInFileOrder reads a
// language file with its own minimal rules: blank lines and lines starting with // are skipped,
// and the key ends at the first colon. This lets the two files be compared key for key without
// going through Translator. The Translator is a singleton shared by all tests, so each test that
// depends on a language sets it itself. noTableBeforeTheFirstLoad is declared first so that it
// runs before any table is loaded. Boxes are answered by handlers registered before the call that
// shows them.
QStringList keysInFileOrder(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList keys;
    // Each line is trimmed, so a carriage return left by CRLF endings goes with the other blanks.
    for (const QString& raw : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("//")))
            continue;
        // section(':', 0, 0) keeps the text before the first colon. A line without a colon becomes
        // a key whole, as "abc" does in lineRules.
        keys.append(line.section(QLatin1Char(':'), 0, 0).trimmed());
    }
    return keys;
}

}  // namespace

class LocalisationTest : public QObject {
    Q_OBJECT

  private slots:
    void noTableBeforeTheFirstLoad() {
        // Language 0 is reported before any setLanguage call, yet no table is loaded, so every
        // lookup gives an empty string.
        QCOMPARE(Translator::instance().language(), 0);
        QCOMPARE(uiText(QStringLiteral("TB_Connect")), QString());
    }

    void lineRules_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("present");
        QTest::newRow("blanks around key and text")
            << QStringList{"  LB_Retry :  Retry: \t"} << "LB_Retry"
            << "Retry:" << true;
        // Only the first colon splits a line. "A:B:C" gives key A and text B:C.
        QTest::newRow("further colons belong to the text") << QStringList{"A:B:C"} << "A"
                                                           << "B:C" << true;
        QTest::newRow("inner blank kept") << QStringList{"LB_Support: Support :"} << "LB_Support"
                                          << "Support :" << true;
        QTest::newRow("line without colon") << QStringList{"abc"} << "abc"
                                            << "abc" << true;
        // The line is trimmed before the comment test, so an indented // line is a comment and
        // "//X" never becomes a key.
        QTest::newRow("indented comment") << QStringList{"  //X: y"} << "//X"
                                          << "" << false;
        QTest::newRow("backslash n becomes line feed") << QStringList{"K: one \\n two"} << "K"
                                                       << "one \n two" << true;
        QTest::newRow("no other escapes") << QStringList{"K: a\\tb\\\\"} << "K"
                                          << "a\\tb\\\\" << true;
        // For a duplicate key, the later line replaces the earlier one. The blank line between
        // them is skipped.
        QTest::newRow("later line wins") << QStringList{"K: first", "", "K: second"} << "K"
                                         << "second" << true;
        // A key with empty text is present. The indented-comment row is absent. Both give an empty
        // value, which is why presence is checked on its own.
        QTest::newRow("empty text") << QStringList{"K:"} << "K"
                                    << "" << true;
        QTest::newRow("carriage return trimmed") << QStringList{"K: v\r"} << "K"
                                                 << "v" << true;
    }

    void lineRules() {
        QFETCH(QStringList, lines);
        QFETCH(QString, key);
        QFETCH(QString, text);
        QFETCH(bool, present);
        const Translator::Table table = Translator::parse(lines);
        // value() returns empty both for an absent key and for an empty text, so contains() is the
        // only check that tells the two apart.
        QCOMPARE(table.contains(key), present);
        QCOMPARE(table.value(key), text);
    }

    void englishFile_data() {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("trailing blank trimmed") << "LB_Retry"
                                                << "Retry:";
        QTest::newRow("leading blank trimmed") << "LB_BuildTarget"
                                               << "Build Target:";
        QTest::newRow("inner blank kept") << "LB_Support"
                                          << "Support :";
        QTest::newRow("escape") << "LB_OverwriteFileConfirm"
                                << "The destination already has a file named %1 \n Do you want "
                                   "to overwrite it?";
        QTest::newRow("added title") << "LB_Rename"
                                     << "Rename";
        QTest::newRow("added group") << "TB_TransferSetting"
                                     << "Transfer settings";
        // An absent key looks up as an empty string, not as the key itself.
        QTest::newRow("absent key") << "LB_NoSuchKey"
                                    << "";
    }

    void englishFile() {
        QFETCH(QString, key);
        QFETCH(QString, text);
        // English is set explicitly because an earlier test may have left another language loaded.
        Translator::instance().setLanguage(0);
        QCOMPARE(uiText(key), text);
    }

    void bothFilesCarryTheSameKeysInTheSameOrder() {
        const QStringList english =
            keysInFileOrder(QStringLiteral(":/lang/resources/lang/lang_us_en"));
        const QStringList chinese =
            keysInFileOrder(QStringLiteral(":/lang/resources/lang/lang_zh_cn"));
        // Requires at least 149 keys. Comparing whole lists means a key added to one file but not
        // the other, or out of order, fails.
        QVERIFY(english.size() >= 149);
        QCOMPARE(chinese, english);
    }

    void switchingLanguages() {
        Translator& translator = Translator::instance();
        translator.setLanguage(0);
        const QString english = uiText(QStringLiteral("TB_Connect"));
        QCOMPARE(english, QStringLiteral("Connect"));

        translator.setLanguage(1);
        QCOMPARE(translator.language(), 1);
        const QString chinese = uiText(QStringLiteral("TB_Connect"));
        QVERIFY(!chinese.isEmpty());
        QVERIFY(chinese != english);

        // An unknown language leaves the loaded table in force.
        translator.setLanguage(5);
        QCOMPARE(translator.language(), 5);
        // The Chinese table loaded before stays in force even though language() now reports 5.
        QCOMPARE(uiText(QStringLiteral("TB_Connect")), chinese);
        // Back to English, so the tests that follow start from it.
        translator.setLanguage(0);
    }

    // Qt's own texts (the buttons of input and file dialogs) follow the language both ways.
    void qtTextsFollowTheLanguage() {
        Translator& translator = Translator::instance();
        const QString cancel = QStringLiteral("Cancel");
        // The lookup goes through Qt's own catalogue under the QPlatformTheme context, the same
        // lookup Qt's dialogs use for their buttons.
        auto qtCancel = [] { return QCoreApplication::translate("QPlatformTheme", "Cancel"); };
        translator.setLanguage(1);
        // This fails with a setup hint when Qt's Chinese translation file is missing from the
        // machine.
        QVERIFY2(translator.qtTranslationInstalled(),
                 "qtbase_zh_CN.qm is missing: scripts/setup-deps installs qt6-translations-l10n");
        QCOMPARE(qtCancel(), QStringLiteral("取消"));
        // A button box built after the switch picks up the translated Cancel.
        QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        QCOMPARE(box.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("取消"));
        translator.setLanguage(0);
        // Switching back to English removes Qt's translator, so the untranslated source text
        // returns.
        QVERIFY(!translator.qtTranslationInstalled());
        QCOMPARE(qtCancel(), cancel);
    }

    void unknownButtonSetShowsNothing() {
        // Sets 4 and 0 lie outside the 1 to 3 that buttonSets covers. askQuestion returns -1
        // without opening a box, which leaves no modal widget active.
        QCOMPARE(askQuestion(nullptr, "t", "x", "", 4), -1);
        QCOMPARE(askQuestion(nullptr, "t", "x", "", 0), -1);
        QVERIFY(QApplication::activeModalWidget() == nullptr);
    }

    void buttonSets_data() {
        QTest::addColumn<int>("set");
        QTest::addColumn<QStringList>("labels");
        QTest::addColumn<int>("pressed");
        // Each row gives a set, its expected labels in any order, and the button pressed.
        // askQuestion must return the pressed button's value.
        QTest::newRow("1 close") << 1 << QStringList{"Close", "Cancel"} << int(QMessageBox::Close);
        QTest::newRow("1 cancel") << 1 << QStringList{"Close", "Cancel"}
                                  << int(QMessageBox::Cancel);
        QTest::newRow("2 yes") << 2 << QStringList{"Yes", "Cancel"} << int(QMessageBox::Yes);
        QTest::newRow("3 yes all")
            << 3 << QStringList{"Yes", "Yes all", "Cancel"} << int(QMessageBox::YesToAll);
    }

    void buttonSets() {
        QFETCH(int, set);
        QFETCH(QStringList, labels);
        QFETCH(int, pressed);
        Translator::instance().setLanguage(0);
        QStringList seen;
        QString informative;
        bool cancelIsDefault = false;
        answerNextMessageBox([&](QMessageBox* box) {
            for (QAbstractButton* button : box->buttons())
                seen.append(button->text());
            informative = box->informativeText();
            // Cancel must be the default button in every set, so that Enter alone does not
            // confirm.
            cancelIsDefault = box->defaultButton() == box->button(QMessageBox::Cancel);
            press(box, static_cast<QMessageBox::StandardButton>(pressed));
        });
        QCOMPARE(askQuestion(nullptr, "title", "text", "more", set), pressed);
        // Both lists are sorted because the platform decides the order of a box's buttons.
        seen.sort();
        labels.sort();
        QCOMPARE(seen, labels);
        QCOMPARE(informative, QStringLiteral("more"));
        QVERIFY(cancelIsDefault);
    }

    void escapeCountsAsCancel() {
        answerNextMessageBox([](QMessageBox* box) {
            // An empty informative argument leaves the box with no informative text.
            QVERIFY(box->informativeText().isEmpty());
            // Escape closes the box as if Cancel had been pressed, so askQuestion returns
            // QMessageBox::Cancel for set 3.
            QTest::keyClick(box, Qt::Key_Escape);
        });
        QCOMPARE(askQuestion(nullptr, "", "text", "", 3), int(QMessageBox::Cancel));
    }

    void errorBoxHasOneOkButton() {
        // The English table must be loaded for the title and the only button to read Error and Ok.
        Translator::instance().setLanguage(0);
        QString title;
        QStringList buttons;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        answerNextMessageBox([&](QMessageBox* box) {
            title = box->windowTitle();
            icon = box->icon();
            for (QAbstractButton* button : box->buttons())
                buttons.append(button->text());
            press(box, QMessageBox::Ok);
        });
        showErrorMessage(nullptr, QStringLiteral("boom"));
        QCOMPARE(title, QStringLiteral("Error"));
        QCOMPARE(icon, QMessageBox::Critical);
        QCOMPARE(buttons, QStringList{QStringLiteral("Ok")});
    }
};

QTEST_MAIN(LocalisationTest)
#include "LocalisationTest.moc"
