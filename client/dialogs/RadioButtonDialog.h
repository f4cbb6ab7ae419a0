#pragma once

#include <QDialog>
#include <QList>
#include <QStringList>

class QRadioButton;

// Asks the user to pick one of several options; the first is preselected.
class RadioButtonDialog : public QDialog {
    Q_OBJECT

  public:
    // No description label is shown for an empty description.
    RadioButtonDialog(QWidget* parent, const QString& title, const QString& description,
                      const QStringList& options);

    // The index of the checked option, -1 when none is.
    int selectedIndex() const;

  private:
    QList<QRadioButton*> _options;
};
