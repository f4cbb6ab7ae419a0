/*
 * Builds and runs the modal question shown when a transfer's target already exists. The
 * constructor lays out a bold headline, a grid that puts source and target side by side, and one
 * radio button per rule it offers. Each shown rule is stored with its button in _options, in
 * display order. answer() later reads back the checked button and the "apply to all" box, which
 * exists only when question.several is set. ask() wraps construction, exec and answer, and returns
 * nothing on cancel. freeName() stands apart from the dialog: it probes numbered names against a
 * predicate the caller supplies.
 */
#include "dialogs/ExistingTargetDialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QLocale>
#include <QRadioButton>
#include <QVBoxLayout>

#include "dialogs/OkCancelButtons.h"
#include "explorers/FileEntry.h"
#include "shell/Translator.h"

namespace {

// A negative size means unknown, as for a folder, and shows the unknown text. Sizes under 1024
// show only the exact count. Larger sizes show the short form from formatFileSize with the exact
// count after it in parentheses.
QString sizeText(qint64 size) {
    if (size < 0)
        return uiText(QStringLiteral("LB_ExistingUnknown"));
    // Only reached with size >= 0, so the unsigned conversion keeps the value.
    const auto bytes = static_cast<uint64_t>(size);
    // The exact count beside the short form: a resume depends on the last byte.
    const QString exact = uiText(QStringLiteral("LB_ExistingBytes")).arg(QLocale().toString(size));
    if (size < 1024)
        return exact;
    return QStringLiteral("%1 (%2)").arg(formatFileSize(bytes, 1, 2), exact);
}

// Selectable so the user can copy a shown name or path.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Names come from disk and from servers: never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* boldLabel(const QString& text, QWidget* parent) {
    QLabel* label = plainLabel(text, parent);
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    return label;
}

}  // namespace

ExistingTargetDialog::ExistingTargetDialog(QWidget* parent, const ExistingTargetQuestion& question)
    : QDialog(parent) {
    setWindowTitle(uiText(QStringLiteral("TI_TargetExists")));
    auto* layout = new QVBoxLayout(this);
    // The key chosen depends on whether the entry is a folder, and the shared name is substituted
    // into it with arg.
    QLabel* headline = boldLabel(
        uiText(question.isDir ? QStringLiteral("LB_FolderExists") : QStringLiteral("LB_FileExists"))
            .arg(question.name),
        this);
    headline->setObjectName(QStringLiteral("headline"));
    headline->setWordWrap(true);
    layout->addWidget(headline);

    // The two sides next to each other, what is sent on the left.
    auto* sides = new QGridLayout();
    sides->setHorizontalSpacing(16);
    sides->addWidget(boldLabel(uiText(QStringLiteral("LB_ExistingSource")), this), 0, 1);
    sides->addWidget(boldLabel(uiText(QStringLiteral("LB_ExistingTarget")), this), 0, 2);
    // One entry per grid row: the label key, the suffix of both labels' object names, the two
    // texts, and whether the row appears. The size row is hidden for a folder, whose size is
    // unknown anyway.
    const struct {
        const char* key;
        const char* objectName;
        QString source;
        QString target;
        bool shown;
    } rows[] = {
        {"LB_ExistingFolder", "folder", question.source.folder, question.target.folder, true},
        {"LB_ExistingSize", "size", sizeText(question.source.size), sizeText(question.target.size),
         !question.isDir},
        {"LB_ExistingModified", "modified",
         question.source.modified.isEmpty() ? uiText(QStringLiteral("LB_ExistingUnknown"))
                                            : question.source.modified,
         question.target.modified.isEmpty() ? uiText(QStringLiteral("LB_ExistingUnknown"))
                                            : question.target.modified,
         true},
    };
    // Row 0 holds the two column headings in columns 1 and 2; column 0 takes the row labels.
    int row = 1;
    for (const auto& r : rows) {
        if (!r.shown)
            continue;
        sides->addWidget(new QLabel(uiText(QLatin1String(r.key)), this), row, 0);
        QLabel* source = plainLabel(r.source, this);
        source->setObjectName(QStringLiteral("source_%1").arg(QLatin1String(r.objectName)));
        QLabel* target = plainLabel(r.target, this);
        target->setObjectName(QStringLiteral("target_%1").arg(QLatin1String(r.objectName)));
        sides->addWidget(source, row, 1);
        sides->addWidget(target, row, 2);
        ++row;
    }
    // Equal stretch lets the two sides share the spare width evenly.
    sides->setColumnStretch(1, 1);
    sides->setColumnStretch(2, 1);
    layout->addLayout(sides);

    if (question.isDir) {
        auto* note = new QLabel(uiText(QStringLiteral("LB_ExistingFolderNote")), this);
        note->setWordWrap(true);
        layout->addWidget(note);
    }
    layout->addSpacing(6);
    layout->addWidget(new QLabel(uiText(QStringLiteral("LB_ExistingWhatToDo")), this));

    // A folder's target files may each be shorter; a file's only when both sizes say so.
    const bool shorter = question.isDir || question.source.size < 0 || question.target.size < 0 ||
                         question.target.size < question.source.size;
    // Overwrite-if-newer and Overwrite-if-size-differs are offered only when a folder or several
    // entries are involved.
    const bool forMany = question.isDir || question.several;
    // For a file the text shows the exact name it will get (question.freeName); a folder's files
    // get a general text.
    const QString renameText = question.isDir
                                   ? uiText(QStringLiteral("RB_RenameFiles"))
                                   : uiText(QStringLiteral("RB_RenameTo")).arg(question.freeName);
    const struct {
        ExistingRule rule;
        const char* objectName;
        QString text;
        bool shown;
    } options[] = {
        {ExistingRule::Overwrite, "overwrite", uiText(QStringLiteral("RB_Overwrite")), true},
        {ExistingRule::Resume, "resume",
         uiText(question.isDir ? QStringLiteral("RB_ResumeFiles") : QStringLiteral("RB_Resume")),
         true},
        {ExistingRule::Rename, "rename", renameText, true},
        {ExistingRule::Skip, "skip",
         uiText(question.isDir ? QStringLiteral("RB_SkipFiles") : QStringLiteral("RB_Skip")), true},
        {ExistingRule::OverwriteIfNewer, "overwriteIfNewer",
         uiText(QStringLiteral("RB_OverwriteIfNewer")), forMany},
        {ExistingRule::OverwriteIfSizeDiffers, "overwriteIfSizeDiffers",
         uiText(QStringLiteral("RB_OverwriteIfSizeDiffers")), forMany},
    };
    // The buttons are created in array order, and _options keeps that same order.
    auto* group = new QButtonGroup(this);
    for (const auto& o : options) {
        if (!o.shown)
            continue;
        auto* button = new QRadioButton(o.text, this);
        button->setObjectName(QLatin1String(o.objectName));
        group->addButton(button);
        layout->addWidget(button);
        _options.push_back({o.rule, button});
        // Resume is disabled and explained when shorter is false. Source 100 bytes over a 100-byte
        // target gives false, so Resume is disabled. Source 100 over a 40-byte target leaves it
        // enabled.
        if (o.rule == ExistingRule::Resume && !shorter) {
            button->setEnabled(false);
            button->setToolTip(uiText(QStringLiteral("TT_ResumeNeedsShorter")));
        }
    }
    // Overwrite is first in options and always shown, so front() exists and the initial choice
    // matches Answer's default rule.
    _options.front().button->setChecked(true);

    // Without several, _applyToAll stays null, and answer() checks for that.
    if (question.several) {
        layout->addSpacing(6);
        _applyToAll = new QCheckBox(uiText(QStringLiteral("LB_ApplyToAll")), this);
        _applyToAll->setObjectName(QStringLiteral("applyToAll"));
        layout->addWidget(_applyToAll);
    }
    layout->addWidget(makeOkCancelButtons(this));
}

// Scans every option and keeps the rule of the checked button. If none is checked, the default
// Overwrite from Answer is returned.
ExistingTargetDialog::Answer ExistingTargetDialog::answer() const {
    Answer result;
    for (const Option& o : _options) {
        if (o.button->isChecked())
            result.rule = o.rule;
    }
    result.applyToAll = _applyToAll && _applyToAll->isChecked();
    return result;
}

// The dialog lives on the stack for the modal run. Any result other than Accepted, including
// closing the window, yields nullopt.
std::optional<ExistingTargetDialog::Answer> ExistingTargetDialog::ask(
    QWidget* parent, const ExistingTargetQuestion& question) {
    ExistingTargetDialog dialog(parent, question);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return dialog.answer();
}

// The extension is the text from the last dot. "report.tar.gz" splits into "report.tar" and ".gz",
// giving "report.tar (1).gz". ".profile" has its dot at 0, so no extension is taken and the result
// is ".profile (1)".
QString ExistingTargetDialog::freeName(const QString& name,
                                       const std::function<bool(const QString&)>& taken) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // dot > 0 rules out both "no dot" (-1) and a leading dot (0).
    const bool hasExtension = dot > 0;
    const QString stem = hasExtension ? name.left(dot) : name;
    const QString extension = hasExtension ? name.mid(dot) : QString();
    // At most 9999 calls to taken, for n = 1 through 9999.
    for (int n = 1; n < 10000; ++n) {
        // Joined, not formatted: a name may hold "%1" itself.
        const QString candidate = stem + QStringLiteral(" (%1)").arg(n) + extension;
        if (!taken(candidate))
            return candidate;
    }
    return {};
}
