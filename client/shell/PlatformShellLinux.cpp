#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

#include "shell/PlatformShell.h"

namespace platform {
namespace {

// The freedesktop.org FileManager1 interface, served by the common Linux file managers.
bool showItemsOverDBus(const QString& absolutePath) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"),
        QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(absolutePath).toString()} << QString();
    // A file manager that is not running yet is started by the bus; give it a moment.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace

void showInFileManager(const QString& localPath) {
    const QFileInfo info(localPath);
    if (showItemsOverDBus(info.absoluteFilePath()))
        return;
    QDesktopServices::openUrl(QUrl::fromLocalFile(info.absolutePath()));
}

}  // namespace platform
