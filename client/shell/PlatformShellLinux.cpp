#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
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

// Hands url to the desktop's opener. xdg-open is run here rather than started detached
// because only its exit status tells that the desktop has nothing to open the URL with (it
// exits non-zero then); the program it starts outlives it. The URL is one argument, never
// shell text.
void openWithDesktop(const QUrl& url, std::function<void()> failed) {
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        if (!QDesktopServices::openUrl(url))
            failed();
        return;
    }
    auto* process = new QProcess(QCoreApplication::instance());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process, failed](QProcess::ProcessError error) {
                         // Any other error is followed by finished.
                         if (error != QProcess::FailedToStart)
                             return;
                         failed();
                         process->deleteLater();
                     });
    QObject::connect(process, &QProcess::finished, process,
                     [process, failed](int code, QProcess::ExitStatus status) {
                         if (status != QProcess::NormalExit || code != 0)
                             failed();
                         process->deleteLater();
                     });
    process->start(opener, {url.toString(QUrl::FullyEncoded)});
}

}  // namespace

void showInFileManager(const QString& localPath, std::function<void()> failed) {
    const QFileInfo info(localPath);
    if (showItemsOverDBus(info.absoluteFilePath()))
        return;
    openWithDesktop(QUrl::fromLocalFile(info.absolutePath()), std::move(failed));
}

void openInBrowser(const QUrl& url, std::function<void()> failed) {
    openWithDesktop(url, std::move(failed));
}

}  // namespace platform
