/*
 * Builds the program's modal error and question boxes on QMessageBox, all with the same window
 * flags. showErrorMessage takes the reported error (engineError, or text when that is empty) and
 * asks FailureCause whether it names a cause. If so, it either swaps in a worded explanation and
 * fix or only adds the details. It then widens any box that has details. askQuestion turns a
 * button-set number into standard buttons with translated labels and reports a box closed without
 * a click as Cancel.
 */
#include "shell/MessageBoxes.h"

#include <QGridLayout>
#include <QMessageBox>
#include <QPushButton>
#include <utility>
#include <vector>

#include "shell/Explanations.h"
#include "shell/FailureCause.h"
#include "shell/Translator.h"

namespace {

constexpr int kDetailsWidth = 480;

}  // namespace

Qt::WindowFlags messageBoxFlags() {
    return Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
           Qt::MSWindowsFixedSizeDialogHint;
}

void showErrorMessage(QWidget* parent, const QString& text, const QString& engineError) {
    QMessageBox box(QMessageBox::Critical, uiText(QStringLiteral("LB_Error")), text,
                    QMessageBox::NoButton, parent, messageBoxFlags());
    box.setObjectName(QStringLiteral("errorMessage"));
    // Error texts carry what servers and other programs wrote: never read them as markup.
    box.setTextFormat(Qt::PlainText);
    // With engineError empty, text itself is examined for a cause.
    const QString reported = engineError.isEmpty() ? text : engineError;
    if (const std::optional<FailureCause> cause = FailureCause::ofError(reported)) {
        QString details = failureDetails(reported, *cause);
        // When the engine's error differs from the caller's text, that text leads the details, so
        // it is not lost when the box text is replaced.
        if (reported != text)
            details.prepend(text + QStringLiteral("\n\n"));
        // A caller that put the failure in words of its own (the folder a listing could not
        // open) says more than a bare refusal would.
        const bool ownWords =
            reported != text && cause->cause == FailureCause::Cause::ServerRefused;
        // Example: engineError is a server refusal and the caller wrote its own text. ownWords is
        // true, so the caller's text stays and the details are added only if there is a
        // transcript.
        if (explains(*cause) && !ownWords) {
            const Explanation explanation = explain(*cause);
            box.setText(explanation.text);
            box.setInformativeText(explanation.fix);
            box.setDetailedText(details);
        } else if (!cause->transcript.isEmpty()) {
            box.setDetailedText(details);
        }
    }
    if (!box.detailedText().isEmpty()) {
        // Room for the transcript's lines: a box sized to its short text would wrap each one.
        if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
            // A zero-height spacer in a new bottom row spanning every column, with a Minimum
            // horizontal policy, keeps the box at least kDetailsWidth pixels wide.
            grid->addItem(
                new QSpacerItem(kDetailsWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                grid->rowCount(), 0, 1, grid->columnCount());
        }
    }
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
            // No box is built for an unknown set.
            return -1;
    }
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::NoButton, parent,
                    messageBoxFlags());
    if (!informativeText.isEmpty())
        box.setInformativeText(informativeText);
    for (const auto& [standard, key] : buttons) {
        box.addButton(standard)->setText(uiText(QString::fromLatin1(key)));
    }
    // Cancel as default and escape means Enter and Esc both answer Cancel.
    box.setDefaultButton(QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    box.exec();
    const QMessageBox::StandardButton pressed = box.standardButton(box.clickedButton());
    // A box closed with no button clicked gives a null clickedButton, which maps to NoButton and
    // is reported as Cancel.
    return pressed == QMessageBox::NoButton ? QMessageBox::Cancel : pressed;
}
