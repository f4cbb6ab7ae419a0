/*
 * Sets up and reads the program's end of a drag of remote entries to a file manager. create gets
 * the extension, the named lock, a fresh empty marker folder under the temp directory and the
 * shared block, writes the marker's path into the block under the lock, and only then starts the
 * extension watching for copies of the marker. After the drop, readDropTarget reads the reported
 * copy path from the same block under the same lock, and dropTargetOf cuts it down to its folder.
 * Every block access maps, locks, unlocks and unmaps in that order, and the destructor removes the
 * marker folder.
 */
#include "explorers/DragDropExtClient.h"

#include <QDateTime>
#include <QDir>
#include <QMimeData>
#include <cstring>
#include <string>

QString DragDropExtClient::markerPath(const QString& tempDir, qint64 msSinceEpoch, int attempt) {
    // Multiplying by 10 leaves room for attempts 0 to 9 in one millisecond: 12345 ms with attempt
    // 3 ends the name in 123453.
    return tempDir + QStringLiteral("/quillonsoft-") + QString::number(msSinceEpoch * 10 + attempt);
}

std::unique_ptr<DragDropExtClient> DragDropExtClient::create(const QStringList& watchFolders) {
    std::unique_ptr<DragDropExtClient> client(new DragDropExtClient);
    // On any failure below the destructor releases what was made and removes the marker.
    client->_extension = platform::DragDropExtension::create();
    if (!client->_extension)
        return nullptr;
    client->_mutex = platform::NamedMutex::create(platform::kDragDropExtMutexName);
    if (!client->_mutex)
        return nullptr;

    const QString temp = QDir::fromNativeSeparators(QDir::tempPath());
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const QString path = markerPath(temp, QDateTime::currentMSecsSinceEpoch(), attempt);
        // A path longer than kMaxPathChars ends the search with no marker, so create fails below.
        if (path.size() > kMaxPathChars)
            break;
        // mkdir fails when the folder exists: the first attempt that creates one owns it.
        if (QDir().mkdir(path)) {
            client->_markerFolder = path;
            break;
        }
    }
    if (client->_markerFolder.isEmpty())
        return nullptr;

    client->_mapping = platform::SharedMapping::create(platform::kDragDropExtMappingName,
                                                       platform::kDragDropExtBlockSize);
    std::byte* block = client->_mapping ? client->_mapping->map() : nullptr;
    if (!block)
        return nullptr;
    // The lock is awaited at most kLockWaitMs (250 ms); on timeout the block is unmapped first and
    // the destructor removes the marker folder.
    if (!client->_mutex->lock(kLockWaitMs)) {
        client->_mapping->unmap();
        return nullptr;
    }
    // Stored little-endian, 0x0101 puts 1 in byte 0 and 1 in byte 1; readDropTarget treats a state
    // byte of 2 as a written report.
    const quint16 published = 0x0101;  // marker and state 1, little-endian
    std::memcpy(block, &published, sizeof published);
    const QString& marker = client->_markerFolder;
    // From byte 2 on: the marker's UTF-16 code units plus the terminating zero, size + 1 units of
    // 2 bytes each.
    std::memcpy(block + 2, marker.utf16(), static_cast<std::size_t>(marker.size() + 1) * 2);
    client->_mutex->unlock();
    client->_mapping->unmap();

    client->_extension->watch(marker,
                              platform::DragDropExtension::defaultWatchFolders(watchFolders));
    return client;
}

DragDropExtClient::~DragDropExtClient() {
    // Extension, mapping and lock are released before the folder is removed; rmdir removes only an
    // empty folder.
    _extension.reset();
    _mapping.reset();
    _mutex.reset();
    if (!_markerFolder.isEmpty())
        QDir().rmdir(_markerFolder);
}

QMimeData* DragDropExtClient::createMimeData() {
    // create returns a client only once _extension is set, so it is not null here.
    return _extension->createMimeData();
}

void DragDropExtClient::waitForDrop(int timeoutMs) {
    _extension->waitForReport(timeoutMs);
}

QString DragDropExtClient::refusedDestination() const {
    return _extension ? _extension->refusedDestination() : QString();
}

QString DragDropExtClient::readDropTarget() {
    if (!_extension || !_mutex || !_mapping)
        return {};
    std::byte* block = _mapping->map();
    if (!block)
        return {};
    if (!_mutex->lock(kLockWaitMs)) {
        _mapping->unmap();
        return {};
    }
    QString text;
    // State 1, left by create, means nothing was reported yet and gives an empty result.
    if (std::to_integer<int>(block[1]) == 2) {
        // The extension may have left the text unterminated; the last character ends it.
        const std::size_t last = platform::kDragDropExtBlockSize - 2;
        // Zeroing the block's last two bytes makes the length count stop inside the block.
        std::memset(block + last, 0, 2);
        const auto* chars = reinterpret_cast<const char16_t*>(block + 2);
        text = QString::fromUtf16(
            chars, static_cast<qsizetype>(std::char_traits<char16_t>::length(chars)));
    }
    _mutex->unlock();
    _mapping->unmap();
    return dropTargetOf(text);
}

QString DragDropExtClient::dropTargetOf(QString reported) {
    if (reported.isEmpty())
        return {};
    // Example: "/srv/drop/m/" loses its slash to "/srv/drop/m", the last slash is at 9, and
    // left(10) gives "/srv/drop/".
    if (reported.endsWith(QLatin1Char('/')))
        reported.chop(1);
    const qsizetype slash = reported.lastIndexOf(QLatin1Char('/'));
    // -1 means no slash at all and 0 means only the root remains; both give empty.
    if (slash <= 0)
        return {};
    return reported.left(slash + 1);
}
