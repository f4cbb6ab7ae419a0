#include "dialogs/RadioButtonDialog.h"

#include <QButtonGroup>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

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
    if (!_options.isEmpty())
        _options.constFirst()->setChecked(true);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(uiText(QStringLiteral("BT_OK")));
    buttons->button(QDialogButtonBox::Cancel)->setText(uiText(QStringLiteral("BT_Cancel")));
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

int RadioButtonDialog::selectedIndex() const {
    for (qsizetype i = 0; i < _options.size(); ++i) {
        if (_options[i]->isChecked())
            return static_cast<int>(i);
    }
    return -1;
}
