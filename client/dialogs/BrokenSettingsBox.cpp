/*
 * Shows a modal critical message box naming the settings file and the reason it failed to load,
 * with buttons to start with empty settings or to quit. The call blocks in exec and returns true
 * only when the start-empty button was the one clicked.
 */
#include "dialogs/BrokenSettingsBox.h"

#include <QMessageBox>
#include <QPushButton>

#include "shell/Translator.h"

bool askStartWithEmptySettings(QWidget* parent, const QString& path, const QString& reason) {
    QMessageBox box(QMessageBox::Critical, uiText(QStringLiteral("LB_Error")),
                    uiText(QStringLiteral("LB_LoadSettingFailed")), QMessageBox::NoButton, parent,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    // Plain text, so a path or reason containing < or & is shown as written and not read as
    // markup.
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(uiText(QStringLiteral("LB_SettingsFile")) + QLatin1Char(' ') + path +
                           QStringLiteral("\n\n") + reason + QStringLiteral("\n\n") +
                           uiText(QStringLiteral("LB_BrokenSettingsMovedAside")));
    QPushButton* startEmpty =
        box.addButton(uiText(QStringLiteral("BT_StartWithEmptySettings")), QMessageBox::AcceptRole);
    startEmpty->setObjectName(QStringLiteral("startEmpty"));
    QPushButton* quit = box.addButton(uiText(QStringLiteral("ME_Quit")), QMessageBox::RejectRole);
    quit->setObjectName(QStringLiteral("quit"));
    // Quit is both the default and the escape button, so Enter, Esc and closing the window all
    // choose it. Only a click on startEmpty yields true.
    box.setDefaultButton(quit);
    box.setEscapeButton(quit);
    box.exec();
    return box.clickedButton() == startEmpty;
}
