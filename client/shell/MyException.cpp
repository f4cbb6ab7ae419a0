/*
 * A Qt exception holding a code and a text; clone and raise let Qt rethrow a copy on another
 * thread.
 */
#include "shell/MyException.h"

#include <utility>

MyException::MyException(int code, QString text) : errorCode(code), errorText(std::move(text)) {}

void MyException::raise() const {
    throw *this;
}

MyException* MyException::clone() const {
    return new MyException(*this);
}
