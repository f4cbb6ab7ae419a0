/*
 * Masks the text and adds a trailing eye action, then finds the tool button the line edit made for
 * it. Pressing that button shows the text and swaps the icon; releasing it masks the text again.
 */
#include "dialogs/MyPasswordLineEdit.h"

#include <QAction>
#include <QIcon>
#include <QToolButton>

namespace {

const char kEyeOff[] = ":/icons/resources/icons/eyeOff.png";
const char kEyeOn[] = ":/icons/resources/icons/eyeOn.png";

}  // namespace

MyPasswordLineEdit::MyPasswordLineEdit(QWidget* parent) : QLineEdit(parent) {
    setEchoMode(QLineEdit::Password);
    QAction* reveal = addAction(QIcon(QString::fromLatin1(kEyeOff)), QLineEdit::TrailingPosition);
    // The line edit makes the button for the action itself; it is the action's last widget.
    const QList<QObject*> objects = reveal->associatedObjects();
    // Searches from the end and stops at the first tool button; if none is found, the field stays
    // masked and has no reveal behaviour.
    for (auto it = objects.crbegin(); it != objects.crend() && !revealButton; ++it) {
        revealButton = qobject_cast<QToolButton*>(*it);
    }
    if (!revealButton)
        return;
    revealButton->setCursor(Qt::PointingHandCursor);
    revealButton->setVisible(true);
    connect(revealButton, &QToolButton::pressed, this, &MyPasswordLineEdit::onPressed);
    connect(revealButton, &QToolButton::released, this, &MyPasswordLineEdit::onReleased);
}

void MyPasswordLineEdit::onPressed() {
    // The icon is built anew from its resource path on every press and release.
    revealButton->setIcon(QIcon(QString::fromLatin1(kEyeOn)));
    setEchoMode(QLineEdit::Normal);
}

void MyPasswordLineEdit::onReleased() {
    revealButton->setIcon(QIcon(QString::fromLatin1(kEyeOff)));
    setEchoMode(QLineEdit::Password);
}
