#pragma once

#include <QDialog>

class QRadioButton;

// The warning shown before a connection uses plain FTP, with the option to stop asking for
// this server. The caller reads allowAlways() after the dialog has closed.
class InsecureConnectionDialog : public QDialog {
    Q_OBJECT

  public:
    InsecureConnectionDialog(QWidget* parent, const QString& host, int port);

    bool allowAlways() const;

  private:
    QRadioButton* _allow;
};
