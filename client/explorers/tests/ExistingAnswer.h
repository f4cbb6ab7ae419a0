#pragma once

// Answers the question about a target that exists, as a user would: one option, perhaps for
// all the rest of the selection, or Cancel.

#include <QCheckBox>
#include <QPointer>
#include <QRadioButton>
#include <QStringList>
#include <QTimer>
#include <functional>

#include "dialogs/ExistingTargetDialog.h"
#include "shell/tests/ModalAnswer.h"

// The options the dialog offers, by object name, in the order shown.
inline QStringList offeredOptions(const ExistingTargetDialog* dialog) {
    QStringList names;
    for (const QRadioButton* button : dialog->findChildren<QRadioButton*>())
        names << button->objectName();
    return names;
}

// Answers the next ExistingTargetDialog: look (when given) sees it first; then the option
// with that object name is picked, with "apply to all" when asked, and the dialog accepted.
// An empty option cancels it. An option the dialog does not have cancels it too, which the
// test sees as a transfer that did not happen.
inline QPointer<QTimer> answerNextExisting(const QString& option, bool applyToAll = false,
                                           std::function<void(ExistingTargetDialog*)> look = {}) {
    return answerNextDialog<ExistingTargetDialog>(
        [option, applyToAll, look = std::move(look)](ExistingTargetDialog* dialog) {
            if (look)
                look(dialog);
            auto* button = option.isEmpty() ? nullptr : dialog->findChild<QRadioButton*>(option);
            if (!button || !button->isEnabled()) {
                dialog->reject();
                return;
            }
            button->click();
            if (applyToAll) {
                if (auto* all = dialog->findChild<QCheckBox*>(QStringLiteral("applyToAll")))
                    all->setChecked(true);
            }
            dialog->accept();
        });
}
