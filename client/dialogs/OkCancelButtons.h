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
    // Return presses OK on every desktop. Where Return presses the focused button (the GTK
    // platform theme), a radio button holding the first focus would take it and change the
    // choice instead; so OK starts with the focus and is the default.
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    ok->setDefault(true);
    ok->setFocus();
    // Return presses OK whatever order the platform puts the buttons in: a dialog without a
    // default button makes the first one in the focus chain its default, which is Cancel
    // where Cancel comes first (the GNOME order of the GTK platform theme).

    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}
