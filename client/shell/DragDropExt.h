#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <memory>

class QMimeData;
class QSocketNotifier;

// The desktop side of dragging remote entries out to a file manager. The program drags an
// empty marker folder; the extension learns where the file manager put its copy and writes that
// destination into a shared block guarded by a named lock. Here both the kernel objects and
// the extension itself are served by this platform layer. GUI thread only unless noted.
namespace platform {

// Names of the kernel objects shared with the extension, and the block's size.
inline constexpr char kDragDropExtMutexName[] = "/ZederorIrividuvDragDropExtMutex";
inline constexpr char kDragDropExtMappingName[] = "/ZederorIrividuvDragDropExtMapping";
inline constexpr std::size_t kDragDropExtBlockSize = 65536;

// Writes the extension's registration into the program's settings store (Enable = 1 and the
// program's folder). Returns whether Enable was written; callers ignore failures.
bool registerDragDropExt(const QString& programDir);
// The settings file the registration and the remembered drop folders live in.
QString dragDropExtSettingsPath();
// Folders a drag-out has downloaded into before, newest first; remember adds one.
QStringList recentDropFolders();
void rememberDropFolder(const QString& folder);

// The named lock guarding the shared block. create replaces a stale lock of the same name
// (one left behind by a program that ended while holding it) with a fresh, unowned one that
// only this user can open; open joins the existing one as the extension does. Both return
// null on failure. The creator removes the name again when it is destroyed.
class NamedMutex {
  public:
    static std::unique_ptr<NamedMutex> create(const char* name);
    static std::unique_ptr<NamedMutex> open(const char* name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // Waits at most timeoutMs for the lock; false on timeout or error.
    bool lock(int timeoutMs);
    void unlock();

  private:
    NamedMutex(void* handle, const char* name, bool owner);
    void* _handle;
    QString _name;
    bool _owner;
};

// The named shared block. create makes a fresh one of size zeroed bytes readable and writable
// only by this user (replacing a stale one); open joins an existing one. The creator removes
// the name when destroyed. map gives a read/write view of the whole block, or null.
class SharedMapping {
  public:
    static std::unique_ptr<SharedMapping> create(const char* name, std::size_t size);
    static std::unique_ptr<SharedMapping> open(const char* name, std::size_t size);
    ~SharedMapping();
    SharedMapping(const SharedMapping&) = delete;
    SharedMapping& operator=(const SharedMapping&) = delete;

    std::byte* map();
    void unmap();

  private:
    SharedMapping(int fd, const char* name, std::size_t size, bool owner);
    int _fd;
    QString _name;
    std::size_t _size;
    bool _owner;
    std::byte* _view = nullptr;
};

// The local path a direct-save URI written by a drop target names (file scheme, this host or
// none, an absolute path; a trailing null and blanks ignored), or empty for anything else:
// the files can only be written to this machine.
QString directSavePath(QByteArray uri);

// What the extension does when the file manager copied the published marker folder to
// copyPath: joins the block, and while it still holds that marker (state 1, same path) writes
// copyPath with state 2. False when no drag is published, the marker differs or the lock is
// not obtained within 250 ms.
bool reportMarkerCopy(const QString& markerFolder, const QString& copyPath);

// The extension inside this program for one drag. It learns the destination in one of two
// ways:
//  - on X11, X direct save: the drag offers only XdndDirectSave0 (no URL, so no file manager
//    can copy the marker folder anywhere); a file manager that speaks it names the
//    destination and asks the drag data for the answer ("S" taken, "E" not);
//  - elsewhere the drag carries the marker folder's URL, and a watcher of the desktop, home
//    and remembered folders notices the marker folder being copied into one of them.
// Either way the destination is written with reportMarkerCopy.
class DragDropExtension : public QObject {
    Q_OBJECT

  public:
    // Null when neither way is available here.
    static std::unique_ptr<DragDropExtension> create();
    ~DragDropExtension() override;

    // Starts watching folders (the ones that do not exist are skipped) for copies of
    // markerFolder.
    void watch(const QString& markerFolder, const QStringList& folders);
    // The drag data: the direct-save offer on X11, the marker folder's file URL elsewhere.
    // The caller (the drag) owns it.
    QMimeData* createMimeData();
    // After the drag call returned: runs the event loop (without user input) at most
    // timeoutMs or until a copy has been reported, since the file manager may copy or ask
    // after the drop has already been handed over.
    void waitForReport(int timeoutMs);
    bool reported() const { return _reported; }
    // Whether the drag offers X direct save (and so no URL).
    bool directSave() const { return _directSave; }
    // The destination a drop target named that cannot be written here (another host or
    // scheme, as the target wrote it), or empty.
    const QString& refusedDestination() const { return _refusedDestination; }

    // Folders watched when a drag starts: the desktop, the home folder, extra, remembered.
    static QStringList defaultWatchFolders(const QStringList& extra);

  signals:
    void copyReported();

  private:
    DragDropExtension(int inotifyFd, bool directSave);
    void readWatchEvents();
    // A copy of the marker folder seen by the watcher.
    void onCopy(const QString& copyPath);
    // Writes copyPath as the destination unless one was written before; whether one is now.
    bool report(const QString& copyPath);
    // Answer to a direct-save request: "S" once a destination is taken, "E" while none is.
    QByteArray answerDirectSave();
    friend class DirectSaveMimeData;

    int _inotifyFd;
    bool _directSave;
    QSocketNotifier* _notifier = nullptr;
    QString _markerFolder;
    QString _markerName;
    QHash<int, QString> _watched;  // watch descriptor -> folder
    bool _reported = false;
    QString _refusedDestination;
    unsigned int _namedWindow = 0;  // the X window given the direct-save name, if any
};

}  // namespace platform
