#pragma once

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>

// Answers the next modal message box once its event loop runs: `answer` looks at it and
// presses a button. Gives up after a bounded number of event-loop turns.
inline void answerNextMessageBox(std::function<void(QMessageBox*)> answer) {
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
    timer->start(0);
}

// Presses the box's button for standard (the button must exist).
inline void press(QMessageBox* box, QMessageBox::StandardButton standard) {
    box->button(standard)->click();
}
