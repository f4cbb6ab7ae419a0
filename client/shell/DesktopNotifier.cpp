/*
 * Shows desktop notifications through the session bus's notification service and keeps each key's
 * current notification id in two mirrored hashes, _idOfKey and _keyOfId. The constructor
 * subscribes to the service's ActionInvoked and NotificationClosed signals and asks for its
 * capabilities without blocking, which sets _markup. queueFinished and taskFailed build translated
 * text and pass it to notify. notify sends Notify with the key's last id, and the reply records
 * the new id in both hashes. Clicks map an id back to its key and emit activated; closes drop the
 * mapping.
 */
#include "shell/DesktopNotifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <QStringList>
#include <QVariantMap>

#include "shell/Translator.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");
const QString kShowAction = QStringLiteral("show");
// -1: the service decides how long the notification stays.
constexpr int kServerTimeout = -1;
// Bounds every asynchronous call, so an absent or stuck service ends the call as an error after 5
// seconds, and the watchers then change nothing.
constexpr int kCallTimeoutMs = 5000;

}  // namespace

DesktopNotifier::DesktopNotifier(QObject* parent)
    : DesktopNotifier(QDBusConnection::sessionBus(), parent) {}

DesktopNotifier::DesktopNotifier(const QDBusConnection& bus, QObject* parent)
    : QObject(parent), _bus(bus) {
    // Without a connection there are no subscriptions and no capability query, and notify returns
    // early, so nothing is ever shown.
    if (!_bus.isConnected())
        return;
    _bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    _bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint, uint)));
    // Whether bodies are read as markup decides whether names must be escaped in them.
    auto* watcher = new QDBusPendingCallWatcher(
        _bus.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                      QStringLiteral("GetCapabilities")),
                       kCallTimeoutMs),
        this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        // When the capability query fails, _markup keeps its initial true, so bodies are still
        // escaped.
        const QDBusPendingReply<QStringList> reply = *w;
        if (!reply.isError())
            _markup = reply.value().contains(QStringLiteral("body-markup"));
    });
}

void DesktopNotifier::queueFinished(const QString& key, const QString& server, int done,
                                    int failed) {
    // For example, done 5 and failed 2 give the done-failed body with both counts and the category
    // transfer.error; failed 0 gives the plain done body and transfer.complete.
    const QString body =
        failed > 0
            ? uiText(QStringLiteral("LB_NotifyDoneFailedBody")).arg(server).arg(done).arg(failed)
            : uiText(QStringLiteral("LB_NotifyDoneBody")).arg(server).arg(done);
    notify(key, uiText(QStringLiteral("LB_NotifyTransfersFinished")), body,
           failed > 0 ? QStringLiteral("transfer.error") : QStringLiteral("transfer.complete"));
}

void DesktopNotifier::taskFailed(const QString& key, const QString& server, const QString& name) {
    notify(key, uiText(QStringLiteral("LB_NotifyTransferFailed")),
           uiText(QStringLiteral("LB_NotifyFailedBody")).arg(name, server),
           QStringLiteral("transfer.error"));
}

void DesktopNotifier::notify(const QString& key, const QString& summary, const QString& body,
                             const QString& category) {
    if (!_bus.isConnected())
        return;
    // The desktop id names the program's menu entry, whose icon has the same name.
    const QString desktopId = QGuiApplication::desktopFileName();
    QDBusMessage message =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // Names of files and servers are text, also where the service reads bodies as markup.
    const QString plainBody = _markup ? body.toHtmlEscaped() : body;
    // The second argument is the id to replace: 0 when the key has none, which asks for a new
    // notification. The action list alternates ids and labels, and both actions carry the same
    // Show label.
    message << QStringLiteral("Tarnwick FTP") << _idOfKey.value(key, 0u) << desktopId << summary
            << plainBody
            << QStringList{kDefaultAction, uiText(QStringLiteral("BT_NotifyShow")), kShowAction,
                           uiText(QStringLiteral("BT_NotifyShow"))}
            << QVariantMap{{QStringLiteral("desktop-entry"), desktopId},
                           {QStringLiteral("category"), category}}
            << kServerTimeout;
    auto* watcher = new QDBusPendingCallWatcher(_bus.asyncCall(message, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, key](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<uint> reply = *w;
                if (reply.isError())
                    return;
                // For example, if key had id 7 and the reply brings 9, entry 7 is dropped so a
                // later close of 7 is ignored. Both maps then point to 9. A reply repeating 7 just
                // overwrites the same entries.
                const uint previous = _idOfKey.value(key, 0);
                if (previous != 0 && previous != reply.value())
                    _keyOfId.remove(previous);
                _idOfKey.insert(key, reply.value());
                _keyOfId.insert(reply.value(), key);
            });
}

void DesktopNotifier::actionInvoked(uint id, const QString& action) {
    const auto it = _keyOfId.constFind(id);
    if (it == _keyOfId.constEnd())
        return;  // another program's notification
    if (action == kDefaultAction || action == kShowAction)
        emit activated(*it);
}

void DesktopNotifier::notificationClosed(uint id, uint) {
    const auto it = _keyOfId.find(id);
    if (it == _keyOfId.end())
        return;
    // The key's entry is removed only while it still names this id. This way a close of an older
    // notification cannot unlink the key's newer one.
    if (_idOfKey.value(*it) == id)
        _idOfKey.remove(*it);
    _keyOfId.erase(it);
}
