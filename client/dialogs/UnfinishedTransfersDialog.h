#pragma once

#include <QDialog>
#include <QList>

#include "shell/TransferJournal.h"

class QTreeWidget;

// The question at start-up when transfers of an earlier run did not finish: the list (the
// direction, the name, the server, the bytes done of the total) and what to do with them.
// Closing the dialog otherwise counts as Decide later.
class UnfinishedTransfersDialog : public QDialog {
    Q_OBJECT

  public:
    enum class Answer { Resume, Discard, DecideLater };

    UnfinishedTransfersDialog(QWidget* parent, const QList<JournalRecord>& records);

    Answer answer() const { return _answer; }
    // Presses the button of answer, as the user would; for tests.
    void choose(Answer answer);
    // "12.0 MB of 1.00 GB", "12.0 MB of ?" while the total is unknown.
    static QString progressText(int64_t done, int64_t total);

  private:
    Answer _answer = Answer::DecideLater;
    QTreeWidget* _list;
};
