#include "shell/SingleInstance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace {

const QByteArray kRaise = QByteArrayLiteral("raise\n");
// How long a later start waits for the running one, which may itself still be starting up.
constexpr int kConnectBudgetMs = 3000;
constexpr int kAttemptMs = 200;

}  // namespace

SingleInstance::SingleInstance(const QString& runtimeFolder, const QString& settingsFolder,
                               QObject* parent)
    : QObject(parent),
      _socketPath(socketPath(runtimeFolder, settingsFolder)),
      _lock(_socketPath + QStringLiteral(".lock")) {
    // A live holder never lets its lock age; only a dead one's lock is taken over.
    _lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    if (_server)
        _server->close();
}

QString SingleInstance::socketPath(const QString& runtimeFolder, const QString& settingsFolder) {
    // The settings folder's path can be long and hold any character; a short digest of its
    // clean absolute form keeps the socket path within the system's limit.
    const QByteArray key = QDir::cleanPath(QDir(settingsFolder).absolutePath()).toUtf8();
    const QByteArray digest =
        QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16);
    return QDir(runtimeFolder)
        .filePath(QStringLiteral("tarnwick-%1").arg(QString::fromLatin1(digest)));
}

bool SingleInstance::claim() {
    QDir().mkpath(QFileInfo(_socketPath).absolutePath());
    if (!_lock.tryLock(0)) {
        if (_lock.error() == QLockFile::LockFailedError) {
            askRunningToRaise();
            return false;
        }
        // No lock can be made there at all: running unguarded beats not running.
        qWarning("single instance: cannot lock %s", qPrintable(_lock.fileName()));
        return true;
    }
    // Holding the lock, any socket file left is a dead process's.
    QLocalServer::removeServer(_socketPath);
    _server = new QLocalServer(this);
    _server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_server->listen(_socketPath)) {
        // The program still runs; only the raising of its window by a later start is lost.
        qWarning("single instance: cannot listen on %s: %s", qPrintable(_socketPath),
                 qPrintable(_server->errorString()));
        return true;
    }
    connect(_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = _server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // Whatever a peer sends, only a full "raise" line means anything.
                if (peer->canReadLine() && peer->readLine(64) == kRaise)
                    emit raiseRequested();
                peer->disconnectFromServer();
            });
        }
    });
    return true;
}

bool SingleInstance::askRunningToRaise() const {
    // The holder takes the lock before it listens: give it a moment to get there.
    const QDeadlineTimer deadline(kConnectBudgetMs);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(_socketPath);
        if (socket.waitForConnected(kAttemptMs)) {
            socket.write(kRaise);
            const bool sent = socket.waitForBytesWritten(kAttemptMs);
            socket.disconnectFromServer();
            return sent;
        }
        QThread::msleep(50);
    }
    return false;
}
