#pragma once

#include <QString>
#include <QStringList>
#include <memory>

#include "shell/DragDropExt.h"

class QMimeData;

// The program's side of one drag-out of remote entries. It publishes an empty marker folder
// (the thing actually dragged) in a shared block guarded by a named lock; the extension
// writes there where the file manager copied the marker, and readDropTarget turns that into
// the folder to download into. Destroying the client releases everything and removes the
// marker folder. GUI thread only.
class DragDropExtClient {
  public:
    // A client ready for a drag whose marker copies are looked for in watchFolders (besides
    // the extension's own ones), or null when the extension, the lock, the marker folder or
    // the block cannot be had.
    static std::unique_ptr<DragDropExtClient> create(const QStringList& watchFolders = {});
    ~DragDropExtClient();
    DragDropExtClient(const DragDropExtClient&) = delete;
    DragDropExtClient& operator=(const DragDropExtClient&) = delete;

    const QString& markerFolder() const { return _markerFolder; }
    // The drag data: the marker folder's URL (and whatever else the extension offers).
    QMimeData* createMimeData();
    // Gives a file manager that copies or asks only after the drop up to timeoutMs to do so.
    void waitForDrop(int timeoutMs);
    // A destination the drop target named that is not on this computer (as the target wrote
    // it, for the message to the user), or empty.
    QString refusedDestination() const;

    // The folder the marker was copied into, with a trailing "/", or empty when nothing was
    // reported, the lock was not obtained within 250 ms or the report names no folder.
    QString readDropTarget();
    // The folder part of a reported copy path: one trailing "/" dropped, then everything up
    // to and including the last "/"; empty without one or when it is the first character.
    static QString dropTargetOf(QString reported);
    // The marker folder's path for a time and an attempt (0 to 9).
    static QString markerPath(const QString& tempDir, qint64 msSinceEpoch, int attempt);

    static constexpr int kLockWaitMs = 250;
    static constexpr int kAttempts = 10;
    static constexpr qsizetype kMaxPathChars = 32763;

  private:
    DragDropExtClient() = default;

    std::unique_ptr<platform::DragDropExtension> _extension;
    std::unique_ptr<platform::NamedMutex> _mutex;
    std::unique_ptr<platform::SharedMapping> _mapping;
    QString _markerFolder;
};
