#pragma once

#include <Qt>

class QString;
class QWidget;

// The window flags of the program's message boxes: a title and a close button, nothing to
// maximise or minimise. (A message box also fixes its own size once shown, so window managers
// offer no maximising either.)
Qt::WindowFlags messageBoxFlags();

// A modal error box with one Ok button. GUI thread only.
void showErrorMessage(QWidget* parent, const QString& text);

// A modal question with the buttons of buttonSet: 1 Close and Cancel; 2 Yes and Cancel; 3 Yes,
// Yes to All and Cancel. Returns the QMessageBox::StandardButton pressed (Cancel when the box
// is closed otherwise), or -1 without showing anything for any other set.
int askQuestion(QWidget* parent, const QString& title, const QString& text,
                const QString& informativeText, int buttonSet);
