#pragma once

#include <QString>
#include <optional>

#include "dialogs/ExistingTargetDialog.h"
#include "explorers/MyFileExplorer.h"
#include "shell/ServerSetting.h"

class QAction;
class QMenu;

// The remote half of a connection tab: shows the current folder of one engine session and
// turns the user's commands (menu, shortcuts, double click, drops) into Controller requests.
// Listing is asynchronous: listDir is asked here and the listing comes back through the tab
// (showListing). Transfers and deletions are only queued here. Every failure is shown in an
// error box; the explorer keeps its path, entries and selection. GUI thread only.
class FileExplorer : public MyFileExplorer {
    Q_OBJECT

  public:
    explicit FileExplorer(QWidget* parent = nullptr);

    void setSessionName(const QString& name) { _sessionName = name; }
    QString sessionName() const { return _sessionName; }
    void setServerSetting(const ServerSetting& server) { _serverConfig = server; }

    // Shows the engine's listing text of path; lines with fewer than four fields are skipped
    // and written to the session's log.
    void showListing(const QString& path, const QString& text);
    // A listing of path failed. When path is a link being opened, it leads to a file: the
    // link is downloaded instead and true returned; otherwise false (the caller shows the
    // error).
    bool listingFailed(const QString& path);

    // "dir/name", without doubling the slash at the root.
    static QString joinPath(const QString& dir, const QString& name);
    // The folder above path: "/a/b" gives "/a", "/a" gives "/".
    static QString parentPath(const QString& path);

    // Queues the upload of local files into the folder on show. A remote file of the same
    // name is handled by the default rule of the settings, or else by the user's answer to
    // ExistingTargetDialog (Skip leaves that file out, Cancel stops there); the first failure
    // ends it.
    void uploadFiles(const QStringList& files);
    // Queues the upload of a local folder into the folder on show; when a remote folder has its
    // name, its files are handled by the default rule or the user's answer for them all.
    void uploadFolder(const QString& folder);

    void tableStartDrag(Qt::DropActions supportedActions) override;
    void tableDragEnterEvent(QDragEnterEvent* event) override;
    void tableDropEvent(QDropEvent* event) override;
    bool acceptsDrag(const QDropEvent* event) const override;

  protected:
    void retranslateUi() override;

  signals:
    void fileItemSelected();
    void updateFileEntryCount(int totalFileEntries, int selectedFileEntries);
    void refreshingDir();

  public slots:
    void showContentOfDirectoryCallback(const QString& path);
    void cellDoubleClicked(int row, int col);
    void itemSelectionChanged();
    void showContextMenuCallback(int row, int col, const QPoint& pos);
    void rename();
    void refresh();
    void openDir();
    void makeDir();
    void remove();
    void uploadFile();
    void uploadDir();
    void download();
    void downloadTo();
    void finished() { refresh(); }
    void downloadTo(const QString& destPath);

  private:
    // What the entries of one transfer do with targets that exist: the default rule of the
    // settings, and the answer the user gave for all the rest of the selection.
    struct ExistingAnswers {
        ExistingRule preset = ExistingRule::Ask;
        std::optional<ExistingRule> forAll;
    };
    static ExistingAnswers existingAnswers();
    // The rule one entry is queued with: the default rule when it is not Ask, Overwrite when
    // the target does not exist, an answer given for all, or else the user's answer to
    // question. Empty when the user cancelled.
    std::optional<ExistingRule> ruleFor(bool exists, const ExistingTargetQuestion& question,
                                        ExistingAnswers& answers);
    // The entry of the listing on show with that name, or null.
    const FileEntry* entryNamed(const QString& name) const;
    void openRow(int row);
    void listDir(const QString& path);
    // Queues entries of remoteDir (the folder on show when empty) into localDir, asking before
    // replacing local ones.
    void downloadEntries(QString localDir, std::vector<FileEntry> entries,
                         QString remoteDir = QString());
    bool hasEntry(const QString& name, bool isDir) const;
    QAction* addAction(const char* textKey, const char* iconName, void (FileExplorer::*slot)());

    QMenu* _contextMenu;
    QAction* _refreshAction;
    QAction* _openAction;
    QAction* _createFolderAction;
    QAction* _deleteAction;
    QAction* _renameAction;
    QAction* _uploadFolderAction;
    QAction* _uploadFileAction;
    QAction* _downloadAction;
    QAction* _downloadToAction;
    ServerSetting _serverConfig;
    QString _sessionName;
    // A link opened as a folder, until its listing answers.
    QString _openingLinkPath;
    FileEntry _openingLink;
};
