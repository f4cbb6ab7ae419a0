#pragma once

class QString;
class QWidget;

// A modal error box with one Ok button. GUI thread only.
void showErrorMessage(QWidget* parent, const QString& text);

// A modal question with the buttons of buttonSet: 1 Close and Cancel; 2 Yes and Cancel; 3 Yes,
// Yes to All and Cancel. Returns the QMessageBox::StandardButton pressed (Cancel when the box
// is closed otherwise), or -1 without showing anything for any other set.
int askQuestion(QWidget* parent, const QString& title, const QString& text,
                const QString& informativeText, int buttonSet);
