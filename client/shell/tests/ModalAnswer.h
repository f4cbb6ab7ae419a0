#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>

// Answers the next modal message box once its event loop runs: `answer` looks at it and
// presses a button. Returns the timer, so a test can stop waiting. Looks every 10 ms and gives up
// after 10 s.
inline QPointer<QTimer> answerNextMessageBox(std::function<void(QMessageBox*)> answer) {
    auto* timer = new QTimer(qApp);
    auto turns = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, turns, answer = std::move(answer)] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box || ++*turns > 1000) {
            timer->stop();
            timer->deleteLater();
        }
        if (box)
            answer(box);
    });
    timer->start(10);
    return timer;
}

// Answers the next modal widget of type T (a dialog of the program) once its event loop runs.
// Returns the timer, so a test expecting no dialog can stop waiting for one.
template <typename T>
QPointer<QTimer> answerNextDialog(std::function<void(T*)> answer) {
    auto* timer = new QTimer(qApp);
    auto turns = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, turns, answer = std::move(answer)] {
        auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
        if (dialog || ++*turns > 1000) {
            timer->stop();
            timer->deleteLater();
        }
        if (dialog)
            answer(dialog);
    });
    timer->start(10);
    return timer;
}

// Presses the box's button for standard (the button must exist).
inline void press(QMessageBox* box, QMessageBox::StandardButton standard) {
    box->button(standard)->click();
}
