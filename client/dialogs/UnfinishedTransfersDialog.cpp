/*
 * Builds the start-up question about unfinished transfers: a bold headline with the count, a
 * wrapped description, a read-only three-column list with one row per journal record, and three
 * buttons. Each button goes through choose, which stores the answer and then accepts, or rejects
 * for Decide later, so a caller reads answer() after exec returns. The file-local helpers turn a
 * record into the name it shows and byte counts into localized size text.
 */
#include "dialogs/UnfinishedTransfersDialog.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "explorers/FileEntry.h"
#include "shell/Translator.h"

namespace {

// Wraps a Latin-1 key for uiText, so every visible string in this dialog is looked up by key.
QString text(const char* key) {
    return uiText(QString::fromLatin1(key));
}

// The last part of a path, a folder's included ("/a/b/" is "b").
QString shownName(const JournalRecord& r) {
    // An upload is named after its local source and a download after its remote source.
    QString path = r.upload ? r.localPath : r.remotePath;
    // Chops trailing separators of either kind while more than one character is left, so "/a/b/"
    // becomes "/a/b", whose file name is "b", and a bare "/" survives; QFileInfo gives "/" an
    // empty name, so the fallback below shows the path itself.
    while (path.size() > 1 && (path.endsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('\\'))))
        path.chop(1);
    const QString name = QFileInfo(path).fileName();
    return name.isEmpty() ? path : name;
}

QString sizeText(int64_t bytes) {
    // Negative counts are clamped to zero before the unsigned cast, which would otherwise turn -1
    // into an enormous size.
    return formatFileSize(static_cast<uint64_t>(std::max<int64_t>(bytes, 0)), 1, 2);
}

}  // namespace

UnfinishedTransfersDialog::UnfinishedTransfersDialog(QWidget* parent,
                                                     const QList<JournalRecord>& records)
    : QDialog(parent) {
    setObjectName(QStringLiteral("unfinishedTransfersDialog"));
    setWindowTitle(text("TI_UnfinishedTransfers"));
    auto* layout = new QVBoxLayout(this);

    // A single record gets its own sentence; any other count, zero included, is filled into the
    // plural text.
    auto* headline =
        new QLabel(records.size() == 1 ? text("LB_UnfinishedTransferOne")
                                       : text("LB_UnfinishedTransfers").arg(records.size()),
                   this);
    headline->setObjectName(QStringLiteral("headline"));
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    layout->addWidget(headline);
    auto* description = new QLabel(text("LB_UnfinishedTransfersDesc"), this);
    description->setWordWrap(true);
    layout->addWidget(description);

    _list = new QTreeWidget(this);
    _list->setObjectName(QStringLiteral("transfers"));
    _list->setRootIsDecorated(false);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setFocusPolicy(Qt::NoFocus);
    _list->setHeaderLabels({text("COL_Name"), text("TI_Server"), text("COL_Progress")});
    // Both icons are made once and shared by every row.
    const QIcon down(QStringLiteral(":/icons/resources/icons/downArrow.png"));
    const QIcon up(QStringLiteral(":/icons/resources/icons/upArrow.png"));
    QList<QTreeWidgetItem*> items;
    for (const JournalRecord& r : records) {
        auto* item = new QTreeWidgetItem(
            QStringList{shownName(r), r.server, progressText(r.bytesDone, r.bytesTotal)});
        item->setIcon(0, r.upload ? up : down);
        // The whole paths for whoever wants to know which file it is.
        item->setToolTip(0, r.upload ? r.localPath + QStringLiteral(" → ") + r.remotePath
                                     : r.remotePath + QStringLiteral(" → ") + r.localPath);
        // Right-aligns the progress column so the byte counts line up.
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        items.append(item);
    }
    _list->addTopLevelItems(items);
    // Only the name column stretches; server and progress fit their text, so long names take the
    // spare width.
    _list->header()->setStretchLastSection(false);
    _list->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    _list->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    _list->header()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    layout->addWidget(_list);

    auto* buttons = new QDialogButtonBox(this);
    auto* resume = buttons->addButton(text("BT_Resume"), QDialogButtonBox::AcceptRole);
    resume->setObjectName(QStringLiteral("resume"));
    resume->setDefault(true);
    auto* discard = buttons->addButton(text("BT_Discard"), QDialogButtonBox::DestructiveRole);
    discard->setObjectName(QStringLiteral("discard"));
    auto* later = buttons->addButton(text("BT_DecideLater"), QDialogButtonBox::RejectRole);
    later->setObjectName(QStringLiteral("decideLater"));
    // Every button goes through choose, so a test calling choose behaves like a click.
    connect(resume, &QPushButton::clicked, this, [this] { choose(Answer::Resume); });
    connect(discard, &QPushButton::clicked, this, [this] { choose(Answer::Discard); });
    connect(later, &QPushButton::clicked, this, [this] { choose(Answer::DecideLater); });
    layout->addWidget(buttons);
    // At least 560 pixels wide, and never narrower than the layout asks.
    resize(std::max(sizeHint().width(), 560), sizeHint().height());
}

void UnfinishedTransfersDialog::choose(Answer answer) {
    _answer = answer;
    // Decide later rejects, the same result as closing the dialog, which leaves _answer at its
    // default DecideLater.
    if (answer == Answer::DecideLater)
        reject();
    else
        accept();
}

QString UnfinishedTransfersDialog::progressText(int64_t done, int64_t total) {
    // A negative total shows as "?", and done is clamped at zero by sizeText.
    return text("LB_BytesOfTotal")
        .arg(sizeText(done), total < 0 ? QStringLiteral("?") : sizeText(total));
}
