#include <QtGui/qguiapplication_platform.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "shell/DragDropExt.h"

namespace platform {
namespace {

constexpr int kLockWaitMs = 250;
constexpr int kRecentFolders = 8;
constexpr char kDirectSave[] = "XdndDirectSave0";

QSettings extSettings() {
    return QSettings(dragDropExtSettingsPath(), QSettings::IniFormat);
}

// The X connection when the program runs on X11 (XWayland included), else null.
xcb_connection_t* xConnection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

xcb_atom_t internAtom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

// The window that serves the running drag's data: the owner of XdndSelection.
xcb_window_t dragSourceWindow(xcb_connection_t* c) {
    const xcb_atom_t selection = internAtom(c, "XdndSelection");
    xcb_get_selection_owner_reply_t* reply =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const xcb_window_t owner = reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
    std::free(reply);
    return owner;
}

QByteArray readProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c,
                               xcb_get_property(c, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY,
                                                0, kDragDropExtBlockSize / 4),
                               nullptr);
    QByteArray value;
    if (reply && reply->format == 8)
        value = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)),
                           xcb_get_property_value_length(reply));
    std::free(reply);
    return value;
}

QString localHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return {};
    return QString::fromLocal8Bit(name);
}

}  // namespace

QString directSavePath(QByteArray uri) {
    // Some file managers write the URI with its C string's terminating null.
    while (uri.endsWith('\0'))
        uri.chop(1);
    const QUrl url = QUrl::fromEncoded(uri.trimmed());
    if (!url.isValid() || url.scheme() != QLatin1String("file"))
        return {};
    const QString host = url.host();
    if (!host.isEmpty() && host != QLatin1String("localhost") &&
        host.compare(localHostName(), Qt::CaseInsensitive) != 0)
        return {};
    const QString path = url.path();
    return path.startsWith(QLatin1Char('/')) ? QDir::cleanPath(path) : QString();
}

namespace {

timespec deadlineIn(int ms) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    now.tv_sec += ms / 1000;
    now.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (now.tv_nsec >= 1000000000L) {
        ++now.tv_sec;
        now.tv_nsec -= 1000000000L;
    }
    return now;
}

}  // namespace

// ---- registration ----

QString dragDropExtSettingsPath() {
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
        .filePath(QStringLiteral("shellext.ini"));
}

bool registerDragDropExt(const QString& programDir) {
    QSettings settings = extSettings();
    if (!settings.isWritable())
        return false;
    // The extension is built into the program here: no library path to register, but the
    // folder is kept up to date the same way.
    settings.setValue(QStringLiteral("shellext/ProgramDir"), programDir);
    settings.setValue(QStringLiteral("shellext/Enable"), 1);
    settings.sync();
    return settings.status() == QSettings::NoError;
}

QStringList recentDropFolders() {
    return extSettings().value(QStringLiteral("shellext/RecentFolders")).toStringList();
}

void rememberDropFolder(const QString& folder) {
    QSettings settings = extSettings();
    QStringList folders = settings.value(QStringLiteral("shellext/RecentFolders")).toStringList();
    folders.removeAll(folder);
    folders.prepend(folder);
    while (folders.size() > kRecentFolders)
        folders.removeLast();
    settings.setValue(QStringLiteral("shellext/RecentFolders"), folders);
}

// ---- named lock ----

NamedMutex::NamedMutex(void* handle, const char* name, bool owner)
    : _handle(handle), _name(QString::fromLatin1(name)), _owner(owner) {}

std::unique_ptr<NamedMutex> NamedMutex::create(const char* name) {
    // Unlike a kernel mutex, a named semaphore outlives its processes: an old one may still
    // be held by a program that crashed. Each drag starts from a fresh one; the exclusive
    // create fails rather than joining a lock another user made under this name.
    sem_unlink(name);
    sem_t* sem = sem_open(name, O_CREAT | O_EXCL, S_IRUSR | S_IWUSR, 1);
    if (sem == SEM_FAILED)
        return nullptr;
    return std::unique_ptr<NamedMutex>(new NamedMutex(sem, name, true));
}

std::unique_ptr<NamedMutex> NamedMutex::open(const char* name) {
    sem_t* sem = sem_open(name, 0);
    if (sem == SEM_FAILED)
        return nullptr;
    return std::unique_ptr<NamedMutex>(new NamedMutex(sem, name, false));
}

NamedMutex::~NamedMutex() {
    sem_close(static_cast<sem_t*>(_handle));
    if (_owner)
        sem_unlink(_name.toLatin1().constData());
}

bool NamedMutex::lock(int timeoutMs) {
    const timespec deadline = deadlineIn(timeoutMs);
    for (;;) {
        if (sem_clockwait(static_cast<sem_t*>(_handle), CLOCK_MONOTONIC, &deadline) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

void NamedMutex::unlock() {
    sem_post(static_cast<sem_t*>(_handle));
}

// ---- shared block ----

SharedMapping::SharedMapping(int fd, const char* name, std::size_t size, bool owner)
    : _fd(fd), _name(QString::fromLatin1(name)), _size(size), _owner(owner) {}

std::unique_ptr<SharedMapping> SharedMapping::create(const char* name, std::size_t size) {
    shm_unlink(name);
    const int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return nullptr;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        shm_unlink(name);
        return nullptr;
    }
    return std::unique_ptr<SharedMapping>(new SharedMapping(fd, name, size, true));
}

std::unique_ptr<SharedMapping> SharedMapping::open(const char* name, std::size_t size) {
    const int fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    struct stat info {};
    // A block of another size is not the one the protocol describes.
    if (fstat(fd, &info) != 0 || static_cast<std::size_t>(info.st_size) != size) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SharedMapping>(new SharedMapping(fd, name, size, false));
}

SharedMapping::~SharedMapping() {
    unmap();
    ::close(_fd);
    if (_owner)
        shm_unlink(_name.toLatin1().constData());
}

std::byte* SharedMapping::map() {
    if (_view)
        return _view;
    void* view = mmap(nullptr, _size, PROT_READ | PROT_WRITE, MAP_SHARED, _fd, 0);
    _view = view == MAP_FAILED ? nullptr : static_cast<std::byte*>(view);
    return _view;
}

void SharedMapping::unmap() {
    if (_view)
        munmap(_view, _size);
    _view = nullptr;
}

// ---- the extension's side of the block ----

bool reportMarkerCopy(const QString& markerFolder, const QString& copyPath) {
    std::unique_ptr<NamedMutex> mutex = NamedMutex::open(kDragDropExtMutexName);
    std::unique_ptr<SharedMapping> mapping =
        SharedMapping::open(kDragDropExtMappingName, kDragDropExtBlockSize);
    if (!mutex || !mapping)
        return false;
    std::byte* block = mapping->map();
    if (!block || !mutex->lock(kLockWaitMs))
        return false;
    auto* text = reinterpret_cast<char16_t*>(block + 2);
    const std::size_t maxChars = (kDragDropExtBlockSize - 2) / 2 - 1;
    // Bounded by the block: whatever is in it, the scan stays inside.
    const char16_t* end = std::find(text, text + maxChars + 1, u'\0');
    const QString published = QString::fromUtf16(text, end - text);
    bool written = false;
    if (std::to_integer<int>(block[1]) == 1 &&
        QDir::cleanPath(published) == QDir::cleanPath(markerFolder) &&
        static_cast<std::size_t>(copyPath.size()) <= maxChars) {
        std::memcpy(text, copyPath.utf16(), static_cast<std::size_t>(copyPath.size()) * 2);
        text[copyPath.size()] = u'\0';
        block[1] = std::byte{2};
        written = true;
    }
    mutex->unlock();
    return written;
}

// ---- the extension inside the program ----

// Drag data that also offers X direct save; the file manager's request for it arrives here.
class DirectSaveMimeData : public QMimeData {
  public:
    explicit DirectSaveMimeData(DragDropExtension* extension) : _extension(extension) {}

    QStringList formats() const override {
        QStringList list = QMimeData::formats();
        list << QLatin1String(kDirectSave);
        return list;
    }
    bool hasFormat(const QString& mimeType) const override {
        return mimeType == QLatin1String(kDirectSave) || QMimeData::hasFormat(mimeType);
    }

  protected:
    QVariant retrieveData(const QString& mimeType, QMetaType type) const override {
        if (mimeType != QLatin1String(kDirectSave))
            return QMimeData::retrieveData(mimeType, type);
        // "E": the source could not take the destination; the target then gives up.
        return _extension ? _extension->answerDirectSave() : QByteArray("E");
    }

  private:
    QPointer<DragDropExtension> _extension;
};

DragDropExtension::DragDropExtension(int inotifyFd, bool directSave)
    : _inotifyFd(inotifyFd), _directSave(directSave) {
    if (_inotifyFd >= 0) {
        _notifier = new QSocketNotifier(_inotifyFd, QSocketNotifier::Read, this);
        connect(_notifier, &QSocketNotifier::activated, this, &DragDropExtension::readWatchEvents);
    }
}

std::unique_ptr<DragDropExtension> DragDropExtension::create() {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const bool directSave = xConnection() != nullptr;
    if (fd < 0 && !directSave)
        return nullptr;
    return std::unique_ptr<DragDropExtension>(new DragDropExtension(fd, directSave));
}

DragDropExtension::~DragDropExtension() {
    // Only the window this drag named: the selection may belong to someone else by now.
    if (xcb_connection_t* c = _namedWindow != 0 ? xConnection() : nullptr) {
        xcb_delete_property(c, _namedWindow, internAtom(c, kDirectSave));
        xcb_flush(c);
    }
    delete _notifier;
    if (_inotifyFd >= 0)
        ::close(_inotifyFd);  // also drops every watch
}

QStringList DragDropExtension::defaultWatchFolders(const QStringList& extra) {
    QStringList folders;
    folders << QStandardPaths::writableLocation(QStandardPaths::DesktopLocation) << QDir::homePath()
            << extra << recentDropFolders();
    QStringList unique;
    for (const QString& f : folders) {
        const QString clean = f.isEmpty() ? QString() : QDir::cleanPath(f);
        if (!clean.isEmpty() && !unique.contains(clean))
            unique << clean;
    }
    return unique;
}

void DragDropExtension::watch(const QString& markerFolder, const QStringList& folders) {
    _markerFolder = markerFolder;
    _markerName = QFileInfo(markerFolder).fileName();
    if (_inotifyFd < 0)
        return;
    for (const QString& folder : folders) {
        const int wd = inotify_add_watch(_inotifyFd, QFile::encodeName(folder).constData(),
                                         IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        if (wd >= 0)
            _watched.insert(wd, folder);
    }
}

void DragDropExtension::readWatchEvents() {
    alignas(inotify_event) char buffer[8192];
    for (int round = 0; round < 64; ++round) {
        const ssize_t n = ::read(_inotifyFd, buffer, sizeof buffer);
        if (n <= 0)
            return;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (!(event->mask & IN_ISDIR) || event->len == 0)
                continue;
            const QString name = QFile::decodeName(event->name);
            const auto folder = _watched.constFind(event->wd);
            if (name == _markerName && folder != _watched.cend())
                onCopy(*folder + QLatin1Char('/') + name);
        }
    }
}

void DragDropExtension::onCopy(const QString& copyPath) {
    // The marker folder itself (a drop back into the temporary folder) is not a copy.
    if (QDir::cleanPath(copyPath) == QDir::cleanPath(_markerFolder))
        return;
    report(copyPath);
}

bool DragDropExtension::report(const QString& copyPath) {
    if (_reported || _markerFolder.isEmpty())
        return _reported;
    if (reportMarkerCopy(_markerFolder, copyPath)) {
        _reported = true;
        emit copyReported();
    }
    return _reported;
}

QMimeData* DragDropExtension::createMimeData() {
    if (!_directSave) {
        auto* data = new QMimeData;
        data->setUrls({QUrl::fromLocalFile(_markerFolder)});
        return data;
    }
    // Direct save alone: a file manager that is offered a URL list as well takes that first
    // and copies the marker folder itself into whatever folder it shows, where nobody looks.
    auto* data = new DirectSaveMimeData(this);
    // The target reads the name to save under from the source window, which exists once the
    // drag has started: name it from inside the drag's own event loop.
    QTimer::singleShot(0, this, [this] {
        xcb_connection_t* c = xConnection();
        const xcb_window_t source = c ? dragSourceWindow(c) : xcb_window_t{XCB_WINDOW_NONE};
        if (source == XCB_WINDOW_NONE)
            return;
        const QByteArray name = QFile::encodeName(_markerName);
        // Targets read the name with the type text/plain and get nothing under another type.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, source, internAtom(c, kDirectSave),
                            internAtom(c, "text/plain"), 8, static_cast<uint32_t>(name.size()),
                            name.constData());
        xcb_flush(c);
        _namedWindow = source;
    });
    return data;
}

QByteArray DragDropExtension::answerDirectSave() {
    if (_reported)
        return QByteArrayLiteral("S");
    xcb_connection_t* c = xConnection();
    const xcb_window_t source = c ? dragSourceWindow(c) : xcb_window_t{XCB_WINDOW_NONE};
    const QByteArray named = source != XCB_WINDOW_NONE
                                 ? readProperty(c, source, internAtom(c, kDirectSave))
                                 : QByteArray();
    const QString path = directSavePath(named);
    // No copy is made here, so a destination in the temporary folder is a folder like any other.
    if (!path.isEmpty() && report(path))
        return QByteArrayLiteral("S");
    // Some targets ask while the drag still moves, before they have named a destination (the
    // property still holds the name offered): that "E" must not stand against the real drop.
    if (!named.isEmpty() && named != QFile::encodeName(_markerName))
        _refusedDestination = QString::fromUtf8(named).remove(QChar(0)).trimmed();
    return QByteArrayLiteral("E");
}

void DragDropExtension::waitForReport(int timeoutMs) {
    if (_reported)
        return;
    QEventLoop loop;
    connect(this, &DragDropExtension::copyReported, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

}  // namespace platform
