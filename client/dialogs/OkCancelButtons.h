#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QString>

#include "shell/Translator.h"

// The OK / Cancel row of a dialog in the interface language: OK accepts the dialog, Cancel
// rejects it. The box is a child of dialog; the caller places it in the layout.
inline QDialogButtonBox* makeOkCancelButtons(QDialog* dialog) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(uiText(QStringLiteral("BT_OK")));
    buttons->button(QDialogButtonBox::Cancel)->setText(uiText(QStringLiteral("BT_Cancel")));
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}
