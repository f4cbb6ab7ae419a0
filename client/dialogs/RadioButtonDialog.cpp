/*
 * Shows a title, an optional word-wrapped description and one radio button per option in an
 * exclusive group, with the first one checked. selectedIndex() maps the checked button back to its
 * position in options.
 */
#include "dialogs/RadioButtonDialog.h"

#include <QButtonGroup>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include "dialogs/OkCancelButtons.h"
#include "shell/Translator.h"

RadioButtonDialog::RadioButtonDialog(QWidget* parent, const QString& title,
                                     const QString& description, const QStringList& options)
    : QDialog(parent) {
    setWindowTitle(title);
    auto* layout = new QVBoxLayout(this);
    if (!description.isEmpty()) {
        auto* label = new QLabel(description, this);
        label->setObjectName(QStringLiteral("description"));
        label->setWordWrap(true);
        layout->addWidget(label);
    }
    auto* group = new QButtonGroup(this);
    for (const QString& option : options) {
        auto* radio = new QRadioButton(option, this);
        group->addButton(radio);
        layout->addWidget(radio);
        _options.append(radio);
    }
    // With no options, nothing is checked and selectedIndex() returns -1.
    if (!_options.isEmpty())
        _options.constFirst()->setChecked(true);

    layout->addWidget(makeOkCancelButtons(this));
}

int RadioButtonDialog::selectedIndex() const {
    // _options keeps the order of options, so the loop index is the option's index: if the third
    // option is checked, the result is 2.
    for (qsizetype i = 0; i < _options.size(); ++i) {
        if (_options[i]->isChecked())
            return static_cast<int>(i);
    }
    return -1;
}
