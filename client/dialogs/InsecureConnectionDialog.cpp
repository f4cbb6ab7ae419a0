/*
 * Builds the plain-FTP warning: a bold headline, a note that the server offered no TLS when the
 * caller says so, a description, the host and port, one opt-in radio button, and OK / Cancel. The
 * caller reads allowAlways() once exec() has returned.
 */
#include "dialogs/InsecureConnectionDialog.h"

#include <QButtonGroup>
#include <QLabel>
#include <QRadioButton>
#include <QVBoxLayout>

#include "dialogs/MyFormLayout.h"
#include "dialogs/OkCancelButtons.h"
#include "shell/Translator.h"

InsecureConnectionDialog::InsecureConnectionDialog(QWidget* parent, const QString& host, int port,
                                                   bool tlsRefused)
    : QDialog(parent) {
    setWindowTitle(uiText(QStringLiteral("LB_InsecureFtpConnection")));
    auto* layout = new QVBoxLayout(this);
    auto* headline = new QLabel(uiText(QStringLiteral("LB_UseInsecureFtpConnection")), this);
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    layout->addWidget(headline);
    // Shown only when the caller passes tlsRefused; the object name lets the label be found by
    // name.
    if (tlsRefused) {
        auto* refused = new QLabel(uiText(QStringLiteral("LB_TlsNotOffered")), this);
        refused->setObjectName(QStringLiteral("tlsNotOffered"));
        refused->setWordWrap(true);
        layout->addWidget(refused);
    }
    auto* description = new QLabel(uiText(QStringLiteral("LB_UseInsecureFtpConnectionDesc")), this);
    description->setWordWrap(true);
    layout->addWidget(description);

    auto* form = new MyFormLayout();
    form->setContentsMargins(10, 10, 10, 10);
    auto* hostValue = new QLabel(host, this);
    hostValue->setObjectName(QStringLiteral("hostValue"));
    // The host comes from the entry, so it is shown as typed instead of being read as markup.
    hostValue->setTextFormat(Qt::PlainText);
    auto* portValue = new QLabel(QString::number(port), this);
    portValue->setObjectName(QStringLiteral("portValue"));
    form->addRow(uiText(QStringLiteral("LB_Host")), hostValue);
    form->addRow(uiText(QStringLiteral("LB_Port")), portValue);
    layout->addLayout(form);

    // Starts unchecked, so a plain OK allows this one connection only; allowAlways() is true only
    // after the user has clicked it.
    _allow = new QRadioButton(uiText(QStringLiteral("LB_AllowInsecureFtpConnection")), this);
    _allow->setObjectName(QStringLiteral("allowAlways"));
    // A radio button alone among its siblings can be clicked off again; in an exclusive group
    // it stays on, as a promise once given should.
    auto* group = new QButtonGroup(this);
    group->addButton(_allow);
    layout->addWidget(_allow);

    layout->addWidget(makeOkCancelButtons(this));
}

bool InsecureConnectionDialog::allowAlways() const {
    // The button is a child of the dialog, so this must be read before the dialog is destroyed.
    return _allow->isChecked();
}
