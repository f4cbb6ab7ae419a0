#pragma once

#include <QLineEdit>

class QToolButton;

// A masked password field whose trailing eye button shows the password in clear while it is
// held down.
class MyPasswordLineEdit : public QLineEdit {
    Q_OBJECT

  public:
    explicit MyPasswordLineEdit(QWidget* parent = nullptr);

  private slots:
    void onPressed();
    void onReleased();

  private:
    QToolButton* revealButton = nullptr;
};
