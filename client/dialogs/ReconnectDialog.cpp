/*
 * Builds a status line, a host row and an attempt row above a lone Cancel button. reset() reloads
 * the texts and restarts a 500 ms timer whose ticks add dots to the status line. showAttempt()
 * fills in the two values, and reject() stops the timer, hides the dialog and emits cancelled().
 */
#include "dialogs/ReconnectDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "shell/Translator.h"

ReconnectDialog::ReconnectDialog(QWidget* parent)
    : QDialog(parent),
      _status(new QLabel(this)),
      _hostCaption(new QLabel(this)),
      _hostValue(new QLabel(this)),
      _retryCaption(new QLabel(this)),
      _retryValue(new QLabel(QStringLiteral("0/0"), this)),
      _timer(new QTimer(this)) {
    // Wide enough that the window manager shows the title whole.
    setMinimumWidth(320);
    _status->setObjectName(QStringLiteral("status"));
    _hostValue->setObjectName(QStringLiteral("hostValue"));
    _retryValue->setObjectName(QStringLiteral("retryValue"));
    // The host comes from the caller, so it is shown as plain text instead of being parsed as
    // markup.
    _hostValue->setTextFormat(Qt::PlainText);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(_status);
    auto* hostRow = new QHBoxLayout();
    hostRow->addWidget(_hostCaption);
    hostRow->addWidget(_hostValue);
    hostRow->addStretch();
    layout->addLayout(hostRow);
    auto* retryRow = new QHBoxLayout();
    retryRow->addWidget(_retryCaption);
    retryRow->addWidget(_retryValue);
    retryRow->addStretch();
    layout->addLayout(retryRow);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    // Kept so that reset() can set its text in the current language.
    _cancel = buttons->button(QDialogButtonBox::Cancel);
    connect(buttons, &QDialogButtonBox::rejected, this, &ReconnectDialog::reject);
    layout->addWidget(buttons);

    connect(_timer, &QTimer::timeout, this, &ReconnectDialog::timeout);
    // Called last because it needs _cancel and the timer connection set up above.
    reset();
}

void ReconnectDialog::reset() {
    setWindowTitle(uiText(QStringLiteral("TI_Reconnect")));
    _status->setText(uiText(QStringLiteral("LB_TryReconnect")));
    _hostCaption->setText(uiText(QStringLiteral("LB_RemoteHost")));
    _retryCaption->setText(uiText(QStringLiteral("LB_Retry")));
    // The standard button's own text would stay in the language Qt started with.
    _cancel->setText(uiText(QStringLiteral("LB_Cancel")));
    _dots = 0;
    // A dialog cancelled during an earlier outage animates again for the next one.
    _timer->start(500);
}

void ReconnectDialog::showAttempt(const QString& host, int port, int currentAttempt,
                                  int maxAttempts) {
    _hostValue->setText(QStringLiteral("%1:%2").arg(host).arg(port));
    _retryValue->setText(QStringLiteral("%1/%2").arg(currentAttempt).arg(maxAttempts));
}

void ReconnectDialog::timeout() {
    // Counts from 0 to 5 and wraps: the tick after five dots shows none again, so at 500 ms a full
    // cycle takes 3 seconds.
    _dots = (_dots + 1) % 6;
    _status->setText(uiText(QStringLiteral("LB_TryReconnect")) + QLatin1Char(' ') +
                     QString(_dots, QLatin1Char('.')));
}

void ReconnectDialog::reject() {
    _timer->stop();
    // Accepted, not rejected: Cancel only hides the dialog; cancelled() tells the owner.
    QDialog::accept();
    // Emitted after the dialog is hidden, so an owner that reacts to it finds the dialog already
    // closed.
    emit cancelled();
}
