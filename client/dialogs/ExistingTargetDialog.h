#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

#include "shell/EngineErrors.h"

class QCheckBox;
class QRadioButton;

// What the program knows of one side of a transfer whose target exists: the local file's
// status, or the remote listing's entry.
struct ExistingTargetSide {
    QString folder;    // where it is: a local folder or a remote path
    qint64 size = -1;  // bytes; -1 when unknown (a folder)
    QString modified;  // as shown; empty when unknown
};

// One question: the name both sides have, what is sent (source) and what is there (target).
struct ExistingTargetQuestion {
    QString name;
    bool isDir = false;
    // One of several entries being transferred: the rules for many files and "apply to all"
    // are offered.
    bool several = false;
    ExistingTargetSide source;
    ExistingTargetSide target;
    // The name a renamed file gets (a file only).
    QString freeName;
};

// Asks what to do with a target that exists: Overwrite, Resume (only when the target is
// shorter, or for a folder whose files may be), Rename (showing the name it will get), Skip;
// for a folder or one of several entries also Overwrite if newer and Overwrite if size
// differs, and, for several, "apply to all" for the rest. Cancel stops the whole transfer.
class ExistingTargetDialog : public QDialog {
    Q_OBJECT

  public:
    struct Answer {
        ExistingRule rule = ExistingRule::Overwrite;
        bool applyToAll = false;
    };

    ExistingTargetDialog(QWidget* parent, const ExistingTargetQuestion& question);

    // The rule chosen (Overwrite until the user picks another) and whether it holds for the
    // rest of the entries.
    Answer answer() const;

    // Shows the dialog and returns the answer, or nothing when the user cancelled.
    static std::optional<Answer> ask(QWidget* parent, const ExistingTargetQuestion& question);

    // The first of "name (1).ext", "name (2).ext", ... for which taken is false: the number
    // goes before the last extension, and a name starting with its only dot (".profile")
    // has none. Empty when the first 9999 are all taken.
    static QString freeName(const QString& name, const std::function<bool(const QString&)>& taken);

  private:
    struct Option {
        ExistingRule rule;
        QRadioButton* button;
    };
    std::vector<Option> _options;
    QCheckBox* _applyToAll = nullptr;
};
