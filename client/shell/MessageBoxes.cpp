#include "shell/MessageBoxes.h"

#include <QMessageBox>
#include <QPushButton>
#include <utility>
#include <vector>

#include "shell/Translator.h"

Qt::WindowFlags messageBoxFlags() {
    return Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
           Qt::MSWindowsFixedSizeDialogHint;
}

void showErrorMessage(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, uiText(QStringLiteral("LB_Error")), text,
                    QMessageBox::NoButton, parent, messageBoxFlags());
    // Error texts carry what servers and other programs wrote: never read them as markup.
    box.setTextFormat(Qt::PlainText);
    box.addButton(QMessageBox::Ok)->setText(uiText(QStringLiteral("LB_OK")));
    box.exec();
}

int askQuestion(QWidget* parent, const QString& title, const QString& text,
                const QString& informativeText, int buttonSet) {
    using Button = std::pair<QMessageBox::StandardButton, const char*>;
    std::vector<Button> buttons;
    switch (buttonSet) {
        case 1:
            buttons = {{QMessageBox::Close, "LB_Close"}, {QMessageBox::Cancel, "LB_Cancel"}};
            break;
        case 2:
            buttons = {{QMessageBox::Yes, "LB_Yes"}, {QMessageBox::Cancel, "LB_Cancel"}};
            break;
        case 3:
            buttons = {{QMessageBox::Yes, "LB_Yes"},
                       {QMessageBox::YesToAll, "LB_YesAll"},
                       {QMessageBox::Cancel, "LB_Cancel"}};
            break;
        default:
            return -1;
    }
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent,
                    messageBoxFlags());
    if (!informativeText.isEmpty())
        box.setInformativeText(informativeText);
    for (const auto& [standard, key] : buttons) {
        box.addButton(standard)->setText(uiText(QString::fromLatin1(key)));
    }
    box.setDefaultButton(QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    box.exec();
    const QMessageBox::StandardButton pressed = box.standardButton(box.clickedButton());
    return pressed == QMessageBox::NoButton ? QMessageBox::Cancel : pressed;
}
