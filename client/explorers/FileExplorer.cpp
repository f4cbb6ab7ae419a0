/*
 * Drives the remote side of a connection: it lists a server folder through the Controller, shows
 * the parsed lines as table entries, and turns menu actions, shortcuts, double clicks and drags
 * into queued Controller requests for the session in _sessionName. Downloads and uploads settle
 * targets that exist in one way: existingAnswers reads the settings' default rule, ruleFor applies
 * it or asks ExistingTargetDialog, and an answer given for all is kept in the ExistingAnswers
 * passed along the loop. A link is first opened as a folder, and listingFailed turns a failed
 * listing of it into a download. Rows dragged out travel with a DragDropExtClient marker folder,
 * whose drop place becomes the download folder.
 */
#include "explorers/FileExplorer.h"

#include <QAction>
#include <QDateTime>
#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QShortcut>
#include <QStandardPaths>
#include <QUrl>
#include <algorithm>

#include "explorers/DragDropExtClient.h"
#include "explorers/MyFileTable.h"
#include "shell/Controller.h"
#include "shell/MessageBoxes.h"
#include "shell/MyException.h"
#include "shell/Translator.h"

namespace {

// How long a drop's destination may take to be reported after the drag call returned: a file
// manager asks or copies only once it has the drop, and on a busy machine that takes a while.
constexpr int kDropReportWaitMs = 1000;

// Ends the loop of a file dialog in the same way for every chooser of this explorer.
QStringList chooseLocal(QFileDialog::FileMode mode, const QString& startDir) {
    // Each chooser gets a fresh dialog with no parent, shown in detail view.
    QFileDialog dialog(nullptr, QString(), startDir);
    dialog.setViewMode(QFileDialog::Detail);
    dialog.setFileMode(mode);
    // In Directory mode only folders can be picked, so a folder upload or a download target is
    // never a file.
    if (mode == QFileDialog::Directory)
        dialog.setOption(QFileDialog::ShowDirsOnly);
    // A cancelled dialog gives an empty list, which every caller reads as nothing to do:
    // uploadFiles gets no files, and downloadTo and uploadDir return.
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return dialog.selectedFiles();
}

// The QAction property holding the language key of a context menu entry's text.
constexpr const char* kTextKeyProperty = "textKey";

// A local file's modification time as the listings show remote ones.
QString localTimeText(const QFileInfo& info) {
    const QDateTime modified = info.lastModified();
    // An invalid modification time gives an empty text rather than a formatted one.
    return modified.isValid() ? modified.toString(QStringLiteral("yyyy/MM/dd hh:mm:ss"))
                              : QString();
}

// The last non-empty piece of a path split at '/': "/home/u/docs/" gives "docs", while "/" and ""
// give an empty string, which uploadFolder treats as nothing to upload. Only '/' splits, so a path
// written with backslashes comes back whole.
QString lastPiece(const QString& path) {
    const QStringList pieces = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.last();
}

}  // namespace

FileExplorer::FileExplorer(QWidget* parent)
    : MyFileExplorer(parent), _contextMenu(new QMenu(this)) {
    // addAction gives each entry its icon, translated text and slot; the menu order below does not
    // depend on the order they are made in.
    _refreshAction = addAction("ME_Refresh", "ctx_refresh", &FileExplorer::refresh);
    _openAction = addAction("ME_Open", "ctx_open", &FileExplorer::openDir);
    _createFolderAction = addAction("ME_CreateFolder", "ctx_create_folder", &FileExplorer::makeDir);
    _deleteAction = addAction("ME_Delete", "ctx_delete", &FileExplorer::remove);
    _renameAction = addAction("ME_Rename", "ctx_rename", &FileExplorer::rename);
    _uploadFolderAction =
        addAction("ME_UploadFolder", "ctx_uploadfolder", &FileExplorer::uploadDir);
    _uploadFileAction = addAction("ME_UploadFile", "ctx_upload", &FileExplorer::uploadFile);
    _downloadAction = addAction("ME_Download", "ctx_download", &FileExplorer::download);
    // qOverload<> picks the downloadTo without arguments, the one that asks for a folder; the
    // overload taking a path serves callers that already have one.
    _downloadToAction =
        addAction("ME_DownloadTo", "ctx_download", qOverload<>(&FileExplorer::downloadTo));
    // Three groups: navigation, transfers, then the entries that change the server.
    // showContextMenuCallback hides entries per selection instead of rebuilding the menu.
    _contextMenu->addActions({_createFolderAction, _openAction, _refreshAction});
    _contextMenu->addSeparator();
    _contextMenu->addActions(
        {_downloadAction, _downloadToAction, _uploadFolderAction, _uploadFileAction});
    _contextMenu->addSeparator();
    _contextMenu->addActions({_deleteAction, _renameAction});

    // The shortcuts work with the menu closed, while the focus is anywhere in the explorer;
    // Return and Delete only in the table, as in the path field they edit the typed folder.
    const struct {
        QKeySequence keys;
        bool tableOnly;
        void (FileExplorer::*slot)();
    } shortcuts[] = {{QKeySequence(Qt::Key_F5), false, &FileExplorer::refresh},
                     {QKeySequence(Qt::Key_Return), true, &FileExplorer::openDir},
                     {QKeySequence(QKeySequence::Delete), true, &FileExplorer::remove},
                     {QKeySequence(Qt::Key_F2), false, &FileExplorer::rename}};
    for (const auto& s : shortcuts) {
        auto* shortcut = new QShortcut(s.keys, s.tableOnly ? static_cast<QWidget*>(table()) : this);
        shortcut->setContext(s.tableOnly ? Qt::WidgetShortcut : Qt::WidgetWithChildrenShortcut);
        // Each key calls the same slot as its menu entry, so that slot's checks on the selection
        // and the parent row apply to keys too.
        connect(shortcut, &QShortcut::activated, this, s.slot);
    }

    // The base class emits these for its table and navigation bar; the handlers here add the
    // remote part: listing through the Controller, opening rows, selection counts and the context
    // menu.
    connect(this, &MyFileExplorer::showContentOfDirectory, this,
            &FileExplorer::showContentOfDirectoryCallback);
    connect(this, &MyFileExplorer::fileItemDoubleClicked, this, &FileExplorer::cellDoubleClicked);
    connect(this, &MyFileExplorer::fileItemSelectionChanged, this,
            &FileExplorer::itemSelectionChanged);
    connect(this, &MyFileExplorer::showContextMenu, this, &FileExplorer::showContextMenuCallback);
}

// Icons are looked up by name in the resources, e.g. "ctx_refresh" loads
// :/icons/resources/icons/ctx_refresh.png; the text is translated now and again on each
// retranslateUi through the stored key.
QAction* FileExplorer::addAction(const char* textKey, const char* iconName,
                                 void (FileExplorer::*slot)()) {
    auto* action = new QAction(
        QIcon(QStringLiteral(":/icons/resources/icons/%1.png").arg(QLatin1String(iconName))),
        uiText(QLatin1String(textKey)), this);
    // Kept for a language switch, which sets the text again.
    action->setProperty(kTextKeyProperty, QByteArray(textKey));
    connect(action, &QAction::triggered, this, slot);
    return action;
}

void FileExplorer::retranslateUi() {
    // The base class renames its tool tips and column titles first.
    MyFileExplorer::retranslateUi();
    // Only direct children carrying the key property are renamed; the QShortcut objects of the
    // constructor are not QActions and are not found, and an action without the property keeps its
    // text.
    for (QAction* action : findChildren<QAction*>(Qt::FindDirectChildrenOnly)) {
        const QByteArray key = action->property(kTextKeyProperty).toByteArray();
        if (!key.isEmpty())
            action->setText(uiText(QString::fromLatin1(key)));
    }
}

QString FileExplorer::joinPath(const QString& dir, const QString& name) {
    // Any dir ending in '/' is joined directly, "/a/" and "x" giving "/a/x"; an empty dir gives
    // "/x".
    return dir.endsWith(QLatin1Char('/')) ? dir + name : dir + QLatin1Char('/') + name;
}

QString FileExplorer::parentPath(const QString& path) {
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    // A path with no slash at all, such as "a", or an empty one also gives "/", since the empty
    // left part falls back to the root.
    const QString parent = slash < 0 ? QString() : path.left(slash);
    return parent.isEmpty() ? QStringLiteral("/") : parent;
}

bool FileExplorer::listingFailed(const QString& path) {
    // A folder typed into the path field that cannot be listed: the field shows the folder on
    // show again, and the caller explains the error.
    if (typedPathFailed(path))
        return false;
    // Only the listing that opening the link asked for counts; any other failed path leaves
    // _openingLinkPath as it is.
    if (_openingLinkPath.isEmpty() || path != _openingLinkPath)
        return false;
    // Cleared before downloading, so a later failure of the same path is not taken for the link
    // again.
    _openingLinkPath.clear();
    // The link is downloaded from the folder on show into the configured download folder, as a
    // double-clicked file is.
    downloadEntries(_serverConfig.downloadFolder, {_openingLink});
    return true;
}

void FileExplorer::showListing(const QString& path, const QString& text) {
    // A listing that arrives means a pending link was a folder after all, so it is forgotten;
    // setCurrentPath then updates the path field and history before the rows change.
    _openingLinkPath.clear();
    setCurrentPath(path);
    // The size format and precision are read from the settings on each listing, so a changed
    // setting shows with the next refresh.
    const Setting setting = Controller::instance()->loadSetting();
    QStringList skipped;
    std::vector<FileEntry> parsed =
        parseListing(text, setting.fileSizeFormat, setting.fileSizePrecision, &skipped);
    // Each skipped line is written to the session's log with its text; the rest of the listing
    // still shows.
    for (const QString& line : skipped)
        Controller::instance()->writeLog(
            _sessionName, 2,
            QStringLiteral("listing line skipped (fewer than four fields or not a name): ") + line);
    std::vector<FileEntry> entries;
    entries.reserve(parsed.size() + 1);
    // Every folder but the root gets the parent row first, which openRow turns into a step up.
    if (path != QLatin1String("/"))
        entries.push_back(FileEntry::parent());
    std::move(parsed.begin(), parsed.end(), std::back_inserter(entries));
    // The total includes the parent row; the selection count goes out as -1 here, while
    // itemSelectionChanged sends a real one.
    const int count = static_cast<int>(entries.size());
    showEntries(std::move(entries));
    emit updateFileEntryCount(count, -1);
}

void FileExplorer::listDir(const QString& path) {
    // refreshingDir goes out before the request, even when the request then throws.
    emit refreshingDir();
    try {
        // The answer comes later, through showListing or listingFailed; a MyException thrown now
        // is shown in an error box and the table keeps what it shows.
        Controller::instance()->listDir(_sessionName, path);
    } catch (const MyException& e) {
        showErrorMessage(this, e.errorText);
    }
}

void FileExplorer::showContentOfDirectoryCallback(const QString& path) {
    // Every navigation of the base class (typed path, back, forward, up, home, refresh button)
    // arrives here and becomes a remote listing.
    listDir(path);
}

void FileExplorer::refresh() {
    // currentPath gives "/" while the table has no folder yet.
    listDir(currentPath());
}

void FileExplorer::itemSelectionChanged() {
    // The parent entry is a way up, not an item: selected alone it leaves nothing to download.
    const std::vector<FileEntry> selected = selectedEntries();
    const auto items = std::count_if(selected.begin(), selected.end(),
                                     [](const FileEntry& e) { return !e.isParent(); });
    // For example, a folder with five entries shows six rows with the parent; the parent row and
    // two files selected give (6, 2).
    emit updateFileEntryCount(static_cast<int>(entries().size()), static_cast<int>(items));
}

FileExplorer::ExistingAnswers FileExplorer::existingAnswers() {
    // Read once per transfer, so a changed rule applies to the next transfer, and forAll starts
    // empty each time.
    return {Controller::instance()->loadSetting().existingFileRule, std::nullopt};
}

std::optional<ExistingRule> FileExplorer::ruleFor(bool exists,
                                                  const ExistingTargetQuestion& question,
                                                  ExistingAnswers& answers) {
    if (answers.preset != ExistingRule::Ask)
        return answers.preset;
    // Nothing there (as far as can be seen now): replacing is what a new file needs.
    if (!exists)
        return ExistingRule::Overwrite;
    if (answers.forAll)
        return answers.forAll;
    const std::optional<ExistingTargetDialog::Answer> answer =
        ExistingTargetDialog::ask(this, question);
    if (!answer)
        return std::nullopt;
    // The answer for all is stored in the caller's answers, so later entries of the same loop skip
    // the dialog; a cancelled dialog gives an empty rule, on which every caller stops its loop.
    if (answer->applyToAll)
        answers.forAll = answer->rule;
    return answer->rule;
}

const FileEntry* FileExplorer::entryNamed(const QString& name) const {
    // A linear search of the listing on show; the first entry of that name wins, and the parent
    // row never matches.
    for (const FileEntry& e : entries()) {
        if (!e.isParent() && e.name == name)
            return &e;
    }
    return nullptr;
}

// Row and column are not used: the menu works on the selection. With nothing selected, open,
// download, download to, delete and rename are hidden, and refresh, create folder and the uploads
// remain.
void FileExplorer::showContextMenuCallback(int, int, const QPoint& pos) {
    const std::vector<FileEntry> selected = selectedEntries();
    const size_t n = selected.size();
    if (n == 1 && selected[0].isParent())
        return;
    // A link not known to be a folder is still offered, since openRow tries it as a folder.
    _openAction->setVisible(n == 1 && (selected[0].isDir || selected[0].isLink));
    _downloadAction->setVisible(n > 0);
    _downloadToAction->setVisible(n > 0);
    _deleteAction->setVisible(n > 0);
    _renameAction->setVisible(n == 1);
    _contextMenu->popup(pos);
}

void FileExplorer::cellDoubleClicked(int row, int) {
    // Double click and Return share openRow; the column makes no difference.
    openRow(row);
}

void FileExplorer::openDir() {
    openRow(selectedRow());
}

void FileExplorer::openRow(int row) {
    // A row outside the listing, such as a negative one, does nothing.
    if (row < 0 || row >= static_cast<int>(entries().size()))
        return;
    const FileEntry entry = entries()[static_cast<size_t>(row)];
    // The parent row lists the folder above, e.g. "/a/b" lists "/a"; files go straight to the
    // configured download folder.
    if (entry.isParent())
        listDir(parentPath(currentPath()));
    else if (entry.isDir || entry.isLink) {
        // A link may lead to a folder even when the server cannot tell: opening it tries,
        // and a link whose listing fails leads to a file and is downloaded.
        const QString path = joinPath(currentPath(), entry.name);
        // Only a link not known to be a folder is remembered: showListing forgets it when its
        // listing arrives, and listingFailed downloads it otherwise. A newer link replaces the one
        // before.
        if (entry.isLink && !entry.isDir) {
            _openingLinkPath = path;
            _openingLink = entry;
        }
        listDir(path);
    } else
        downloadEntries(_serverConfig.downloadFolder, {entry});
}

// The name is passed as typed, with no folder joined to it; a cancelled or empty input does
// nothing.
void FileExplorer::makeDir() {
    bool ok = false;
    const QString name =
        QInputDialog::getText(this, uiText(QStringLiteral("LB_CreateFolder")),
                              uiText(QStringLiteral("LB_FolderName")), QLineEdit::Normal, {}, &ok);
    if (!ok || name.isEmpty())
        return;
    try {
        Controller::instance()->createRemoteDir(_sessionName, name);
    } catch (const MyException& e) {
        showErrorMessage(this, e.errorText);
        return;
    }
    // Refreshed only after success, so the new folder appears in the table.
    refresh();
}

void FileExplorer::rename() {
    const std::vector<FileEntry> selected = selectedEntries();
    // Only the first selected entry is renamed, even when several are selected, since F2 fires
    // with any selection.
    if (selected.empty() || selected[0].isParent())
        return;
    const QString oldName = selected[0].name;
    bool ok = false;
    const QString newName = QInputDialog::getText(this, uiText(QStringLiteral("LB_Rename")),
                                                  uiText(QStringLiteral("LB_NewName")),
                                                  QLineEdit::Normal, oldName, &ok);
    // A cancel, an empty name or an unchanged one leaves the server alone.
    if (!ok || newName.isEmpty() || newName == oldName)
        return;
    try {
        Controller::instance()->renameRemoteEntry(_sessionName, oldName, newName);
    } catch (const MyException& e) {
        showErrorMessage(this, e.errorText);
        return;
    }
    refresh();
}

void FileExplorer::remove() {
    const std::vector<FileEntry> selected = selectedEntries();
    if (selected.empty())
        return;
    QString text;
    // One entry names its kind and name in the question; several get a general text. A lone parent
    // row returns without asking.
    if (selected.size() == 1) {
        const FileEntry& e = selected[0];
        if (e.isParent())
            return;
        text = uiText(QStringLiteral("LB_DeleteConfirm"))
                   .arg(uiText(e.isDir ? QStringLiteral("LB_Folder") : QStringLiteral("LB_File"))
                            .toLower(),
                        e.name);
    } else {
        text = uiText(QStringLiteral("LB_DeleteAllConfirm"));
    }
    // Only Cancel stops here; any other answer goes on to queue the deletions.
    if (askQuestion(this, QString(), text, uiText(QStringLiteral("LB_DeleteCannotBeUndo")), 2) ==
        QMessageBox::Cancel)
        return;
    const QString dir = currentPath();
    // Entries are queued one by one with full remote paths, the parent row skipped; the first
    // failure stops the loop, and deletions queued before it stay queued.
    for (const FileEntry& e : selected) {
        if (e.isParent())
            continue;
        try {
            Controller::instance()->queueRemove(_sessionName, e.isDir, joinPath(dir, e.name));
        } catch (const MyException& ex) {
            showErrorMessage(this, ex.errorText);
            return;
        }
    }
}

void FileExplorer::download() {
    // No folder is asked for: the server setting's download folder is the target.
    downloadEntries(_serverConfig.downloadFolder, selectedEntries());
}

void FileExplorer::downloadTo() {
    // Starts in the first standard download location, or with an empty start folder when the list
    // is empty.
    const QStringList chosen =
        chooseLocal(QFileDialog::Directory,
                    QStandardPaths::standardLocations(QStandardPaths::DownloadLocation).value(0));
    if (!chosen.isEmpty())
        downloadTo(chosen.first());
}

void FileExplorer::downloadTo(const QString& destPath) {
    downloadEntries(destPath, selectedEntries());
}

void FileExplorer::downloadEntries(QString localDir, std::vector<FileEntry> entries,
                                   QString remoteDir) {
    // Parent rows go first, so a selection of only the parent row queues nothing.
    std::erase_if(entries, [](const FileEntry& e) { return e.isParent(); });
    if (entries.empty())
        return;
    if (remoteDir.isEmpty())
        remoteDir = currentPath();
    // Both folders end in '/' so names append directly: "C:/dl" and "/a" with entry "f" give
    // "C:/dl/f" and "/a/f".
    if (!localDir.endsWith(QLatin1Char('/')))
        localDir += QLatin1Char('/');
    if (!remoteDir.endsWith(QLatin1Char('/')))
        remoteDir += QLatin1Char('/');
    ExistingAnswers answers = existingAnswers();
    for (const FileEntry& e : entries) {
        const QString local = localDir + e.name;
        const QString remote = remoteDir + e.name;
        const QFileInfo info(local);
        // A folder counts as existing only when a local folder has its name; a file counts when
        // anything of its name is there, file or folder.
        const bool exists = e.isDir ? info.isDir() : info.exists();
        ExistingTargetQuestion question;
        if (exists) {
            question.name = e.name;
            question.isDir = e.isDir;
            // several is true from two entries on, counted after the parent rows were removed.
            question.several = entries.size() >= 2;
            // Folders have size -1; the local side is shown with native separators and its own
            // modification time.
            question.source = {remoteDir, e.isDir ? -1 : static_cast<qint64>(e.size), e.modified};
            question.target = {QDir::toNativeSeparators(localDir), e.isDir ? -1 : info.size(),
                               localTimeText(info)};
            // A free name is offered only for files and is searched in localDir.
            if (!e.isDir)
                question.freeName = ExistingTargetDialog::freeName(
                    e.name,
                    [&localDir](const QString& n) { return QFileInfo::exists(localDir + n); });
        }
        const std::optional<ExistingRule> rule = ruleFor(exists, question, answers);
        // A cancel stops the loop; entries queued before it stay queued.
        if (!rule)
            return;
        // A file the user chose to keep is left out; a folder goes on with its other files.
        if (exists && *rule == ExistingRule::Skip && !e.isDir &&
            answers.preset == ExistingRule::Ask)
            continue;
        // With a default rule set, an existing entry is queued with that rule, Skip included,
        // rather than left out here. A queue failure is shown and the loop goes on.
        try {
            Controller::instance()->queueDownload(_sessionName, e.isDir, local, remote, *rule);
        } catch (const MyException& ex) {
            showErrorMessage(this, ex.errorText);
        }
    }
}

bool FileExplorer::hasEntry(const QString& name, bool isDir) const {
    // Matches only entries of the given kind: a remote file with the folder's name does not count
    // for hasEntry(name, true).
    for (const FileEntry& e : entries()) {
        if (e.isDir == isDir && !e.isParent() && e.name == name)
            return true;
    }
    return false;
}

void FileExplorer::uploadFile() {
    // A cancelled chooser gives an empty list, and uploadFiles then queues nothing.
    uploadFiles(chooseLocal(QFileDialog::ExistingFiles, QDir::homePath()));
}

void FileExplorer::uploadFiles(const QStringList& files) {
    ExistingAnswers answers = existingAnswers();
    const QString dir = currentPath();
    for (const QString& file : files) {
        const QString name = lastPiece(file);
        // Targets are looked up in the listing on show, not asked from the server.
        const FileEntry* there = entryNamed(name);
        // A remote folder of the same name counts as no target, so the file gets Overwrite when
        // the rule is Ask.
        const bool exists = there && !there->isDir;
        ExistingTargetQuestion question;
        if (exists) {
            const QFileInfo info(file);
            question.name = name;
            question.several = files.size() > 1;
            question.source = {QDir::toNativeSeparators(info.absolutePath()), info.size(),
                               localTimeText(info)};
            question.target = {dir, static_cast<qint64>(there->size), there->modified};
            // Free names are checked against the listing on show as well.
            question.freeName = ExistingTargetDialog::freeName(
                name, [this](const QString& n) { return entryNamed(n) != nullptr; });
        }
        const std::optional<ExistingRule> rule = ruleFor(exists, question, answers);
        if (!rule)
            return;
        if (exists && *rule == ExistingRule::Skip && answers.preset == ExistingRule::Ask)
            continue;
        // Unlike downloads, the first queue failure ends the loop; files queued before it stay
        // queued.
        try {
            Controller::instance()->queueUpload(_sessionName, false, file, joinPath(dir, name),
                                                *rule);
        } catch (const MyException& e) {
            showErrorMessage(this, e.errorText);
            return;
        }
    }
}

void FileExplorer::uploadDir() {
    // A cancelled folder chooser returns without queueing anything.
    const QStringList chosen = chooseLocal(QFileDialog::Directory, QDir::homePath());
    if (chosen.isEmpty())
        return;
    uploadFolder(chosen.first());
}

void FileExplorer::uploadFolder(const QString& folder) {
    const QString name = lastPiece(folder);
    if (name.isEmpty())
        return;
    // Only a remote folder of that name counts as a target; question.several stays at its default,
    // as one folder is one entry.
    const bool exists = hasEntry(name, true);
    ExistingTargetQuestion question;
    if (exists) {
        const FileEntry* there = entryNamed(name);
        const QFileInfo info(folder);
        question.name = name;
        question.isDir = true;
        question.source = {QDir::toNativeSeparators(info.absolutePath()), -1, localTimeText(info)};
        // The modification time is empty when no entry of that name is found.
        question.target = {currentPath(), -1, there ? there->modified : QString()};
    }
    // Fresh answers: a folder upload is a single entry, so no answer for all is carried over.
    ExistingAnswers answers = existingAnswers();
    const std::optional<ExistingRule> rule = ruleFor(exists, question, answers);
    if (!rule)
        return;
    try {
        // The whole folder goes to the queue with the one rule.
        Controller::instance()->queueUpload(_sessionName, true, folder,
                                            joinPath(currentPath(), name), *rule);
    } catch (const MyException& e) {
        showErrorMessage(this, e.errorText);
    }
}

void FileExplorer::tableStartDrag(Qt::DropActions) {
    // What was dragged: the listing may be refreshed while the drag runs.
    std::vector<FileEntry> dragged = selectedEntries();
    // The folder is taken before the drag, as the rows are.
    const QString remoteDir = currentPath();
    if (dragged.empty())
        return;
    // Made with the configured download folder. A null client means no marker folder could be made
    // under the temp folder: this is logged and shown, and nothing is dragged.
    std::unique_ptr<DragDropExtClient> client =
        DragDropExtClient::create({_serverConfig.downloadFolder});
    if (!client) {
        const QString temp = QDir::toNativeSeparators(QDir::tempPath());
        Controller::instance()->writeLog(
            _sessionName, 1,
            QStringLiteral("drag-out: no folder for the drag could be made in %1; nothing dragged")
                .arg(temp));
        showErrorMessage(this, uiText(QStringLiteral("LB_DragOutUnavailable")).arg(temp));
        return;
    }
    // The drag carries the marker folder; the selected remote entries follow it to wherever
    // the file manager puts it.
    auto* drag = new QDrag(this);
    drag->setMimeData(client->createMimeData());
    // exec blocks until the drop or cancel; Copy is the default, and Move is also accepted. Only a
    // drop that was taken waits, up to kDropReportWaitMs (1000 ms), for the destination report.
    const Qt::DropAction action = drag->exec(Qt::CopyAction | Qt::MoveAction, Qt::CopyAction);
    if (action != Qt::IgnoreAction)
        client->waitForDrop(kDropReportWaitMs);

    // Read even after an ignored drag: a non-empty target still leads to the download below, and
    // only an empty one with IgnoreAction ends silently.
    const QString target = client->readDropTarget();
    if (target.isEmpty()) {
        // A cancelled or refused drag says nothing. Taken by something that did not say
        // where (a window that is no folder) or that named a folder elsewhere: there is
        // nowhere to download to, and the user is told so.
        if (action == Qt::IgnoreAction)
            return;
        // Read before client.reset(), after which the pointer is null.
        const QString refused = client->refusedDestination();
        client.reset();
        if (refused.isEmpty()) {
            Controller::instance()->writeLog(
                _sessionName, 1,
                QStringLiteral("drag-out: the window the entries were dropped on named no "
                               "folder; nothing downloaded"));
            showErrorMessage(this, uiText(QStringLiteral("LB_DragOutNotPlaced")));
        } else {
            Controller::instance()->writeLog(
                _sessionName, 1,
                QStringLiteral("drag-out: the drop named %1, which is not a folder on this "
                               "computer; nothing downloaded")
                    .arg(refused));
            showErrorMessage(this, uiText(QStringLiteral("LB_DragOutRemoteTarget")).arg(refused));
        }
        return;
    }
    // The marker's own folder name, looked for inside the drop folder.
    const QString markerName = QFileInfo(client->markerFolder()).fileName();
    // Only the empty copy of the marker goes: a folder holding anything is not ours.
    QDir().rmdir(target + markerName);
    // The client is released before the download is queued.
    client.reset();
    // The cleaned drop folder is handed to platform::rememberDropFolder before downloading.
    platform::rememberDropFolder(QDir::cleanPath(target));
    // Downloads from the folder the rows were dragged out of, even if the table moved on
    // meanwhile.
    downloadEntries(target, std::move(dragged), remoteDir);
}

bool FileExplorer::acceptsDrag(const QDropEvent* event) const {
    // Drags from this program (rows of its own tables) are not uploads.
    return event->source() == nullptr && event->mimeData()->hasUrls();
}

void FileExplorer::tableDragEnterEvent(QDragEnterEvent* event) {
    // Only drags allowed by acceptsDrag, URLs coming from another program, are accepted.
    if (acceptsDrag(event))
        event->acceptProposedAction();
    else
        event->ignore();
}

void FileExplorer::tableDropEvent(QDropEvent* event) {
    QStringList locals;
    // Only local-file URLs are kept; other URLs are dropped without a word.
    for (const QUrl& url : event->mimeData()->urls()) {
        if (url.isLocalFile())
            locals.append(url.toLocalFile());
    }
    // A drop from this program, or one with no local files left, is refused with a message.
    if (event->source() != nullptr || locals.isEmpty()) {
        // Refused visibly: a drop that uploads nothing must not look like one that worked.
        event->ignore();
        showErrorMessage(this, QStringLiteral("Not a valid file or folder"));
        return;
    }
    event->acceptProposedAction();
    const QString dir = currentPath();
    // Drops ask nothing: the default rule when there is one, else they replace.
    const ExistingRule preset = existingAnswers().preset;
    const ExistingRule rule = preset == ExistingRule::Ask ? ExistingRule::Overwrite : preset;
    for (const QString& local : locals) {
        const QFileInfo info(local);
        // fileName is empty for a path ending in '/', e.g. "/home/u/docs/", and lastPiece then
        // gives "docs".
        QString name = info.fileName();
        if (name.isEmpty())
            name = lastPiece(local);
        try {
            // Each item is queued as a folder or a file by what is on the local disk; a failure is
            // shown and the remaining items are still queued.
            Controller::instance()->queueUpload(_sessionName, info.isDir(), local,
                                                joinPath(dir, name), rule);
        } catch (const MyException& e) {
            showErrorMessage(this, e.errorText);
        }
    }
}
