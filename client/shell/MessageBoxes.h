#pragma once

#include <QString>
#include <Qt>

class QWidget;

// The window flags of the program's message boxes: a title and a close button, nothing to
// maximise or minimise. (A message box also fixes its own size once shown, so window managers
// offer no maximising either.)
Qt::WindowFlags messageBoxFlags();

// A modal error box with one Ok button. GUI thread only. When the engine named the cause of
// the failure it reported with engineError (text itself when empty), the box says what went
// wrong and what to change in words, with text, the server's reply and the last commands and
// replies under Details; otherwise it shows text as it is.
void showErrorMessage(QWidget* parent, const QString& text, const QString& engineError = {});

// A modal question with the buttons of buttonSet: 1 Close and Cancel; 2 Yes and Cancel; 3 Yes,
// Yes to All and Cancel. Returns the QMessageBox::StandardButton pressed (Cancel when the box
// is closed otherwise), or -1 without showing anything for any other set.
int askQuestion(QWidget* parent, const QString& title, const QString& text,
                const QString& informativeText, int buttonSet);
