#pragma once

#include <QDialog>

class QRadioButton;

// The warning shown before a connection uses plain FTP, with the option to stop asking for
// this server. tlsRefused: the entry asked for TLS where offered and the server offered none,
// which the warning then says. The caller reads allowAlways() after the dialog has closed.
class InsecureConnectionDialog : public QDialog {
    Q_OBJECT

  public:
    InsecureConnectionDialog(QWidget* parent, const QString& host, int port,
                             bool tlsRefused = false);

    bool allowAlways() const;

  private:
    QRadioButton* _allow;
};
