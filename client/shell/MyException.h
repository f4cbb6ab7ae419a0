#pragma once

#include <QException>
#include <QString>

// What every failing Controller operation throws: the engine's result code (or -1 for errors
// found in the desktop program) and a text meant for the user.
class MyException : public QException {
  public:
    MyException(int errorCode, QString errorText);

    void raise() const override;
    MyException* clone() const override;

    int errorCode;
    QString errorText;
};
