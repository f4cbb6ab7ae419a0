/*
 * Runs the inhibitor chain. setActive starts request at logind, and each request sends an
 * asynchronous Inhibit call whose answer arrives in granted. granted either stores the handle the
 * service returned (descriptor, request path or cookie) or asks next(service), until the chain
 * reaches None. _requesting keeps a second chain from starting while one is in flight. _wanted,
 * read when an answer arrives, decides whether to continue, stop, or release at once. release
 * hands back whatever _held names and signals None.
 */
#include "shell/SleepInhibitor.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QVariantMap>

namespace {

// Info is the default minimum level, so the qCDebug lines below stay hidden unless the category is
// enabled.
Q_LOGGING_CATEGORY(lcInhibit, "tarnwick.inhibit", QtInfoMsg)

const QString kApplication = QStringLiteral("Tarnwick FTP");
// A service that does not answer within this is taken as absent, and the next one is asked.
constexpr int kCallTimeoutMs = 5000;
// The portal's flags: suspending and going idle.
constexpr uint kPortalSuspend = 4;
// Combined they are 12, asking the portal to hold off both.
constexpr uint kPortalIdle = 8;

// A D-Bus destination, object path and interface as C strings; all null for None.
struct Address {
    const char* service;
    const char* path;
    const char* interface;
};

// The one place naming each service's address.
Address addressOf(SleepInhibitor::Service service) {
    switch (service) {
        case SleepInhibitor::Service::Logind:
            return {"org.freedesktop.login1", "/org/freedesktop/login1",
                    "org.freedesktop.login1.Manager"};
        case SleepInhibitor::Service::Portal:
            return {"org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                    "org.freedesktop.portal.Inhibit"};
        case SleepInhibitor::Service::PowerManagement:
            return {"org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
                    "org.freedesktop.PowerManagement.Inhibit"};
        case SleepInhibitor::Service::ScreenSaver:
            return {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                    "org.freedesktop.ScreenSaver"};
        case SleepInhibitor::Service::None:
            break;
    }
    // request returns before building a message for None, so these nulls are not sent.
    return {nullptr, nullptr, nullptr};
}

// Only the address and method are set; callers append the arguments.
QDBusMessage call(SleepInhibitor::Service service, const char* method) {
    const Address a = addressOf(service);
    return QDBusMessage::createMethodCall(QLatin1String(a.service), QLatin1String(a.path),
                                          QLatin1String(a.interface), QLatin1String(method));
}

// The fixed order Logind, Portal, PowerManagement, ScreenSaver, then None; None ends the chain.
SleepInhibitor::Service next(SleepInhibitor::Service service) {
    switch (service) {
        case SleepInhibitor::Service::Logind:
            return SleepInhibitor::Service::Portal;
        case SleepInhibitor::Service::Portal:
            return SleepInhibitor::Service::PowerManagement;
        case SleepInhibitor::Service::PowerManagement:
            return SleepInhibitor::Service::ScreenSaver;
        default:
            return SleepInhibitor::Service::None;
    }
}

}  // namespace

SleepInhibitor::SleepInhibitor(QObject* parent)
    : SleepInhibitor(QDBusConnection::systemBus(), QDBusConnection::sessionBus(), parent) {}

SleepInhibitor::SleepInhibitor(const QDBusConnection& systemBus, const QDBusConnection& sessionBus,
                               QObject* parent)
    : QObject(parent), _system(systemBus), _session(sessionBus) {}

// Sends the Close or UnInhibit a held inhibitor needs and emits heldChanged(None).
SleepInhibitor::~SleepInhibitor() {
    if (_held != Service::None)
        release();
}

void SleepInhibitor::setActive(bool active, const QString& reason) {
    // Updated even while a request is in flight, so granted sees the latest wish.
    _wanted = active;
    if (active) {
        _reason = reason;
        // A second setActive(true) during a request starts nothing. Services asked later in that
        // chain still read the new _reason.
        if (_held == Service::None && !_requesting) {
            _requesting = true;
            request(Service::Logind);
        }
    } else if (_held != Service::None && !_requesting) {
        release();
    }
}

void SleepInhibitor::request(Service service) {
    QDBusMessage message;
    // Every service but logind is on the session bus.
    QDBusConnection* bus = &_session;
    switch (service) {
        case Service::Logind:
            message = call(service, "Inhibit");
            // "block": suspend waits until the descriptor is closed; "delay" would only
            // postpone it by a few seconds.
            message << QStringLiteral("sleep:idle") << kApplication << _reason
                    << QStringLiteral("block");
            bus = &_system;
            break;
        case Service::Portal:
            message = call(service, "Inhibit");
            // An empty parent-window identifier, the flags, and the reason in the options map.
            message << QString() << (kPortalSuspend | kPortalIdle)
                    << QVariantMap{{QStringLiteral("reason"), _reason}};
            break;
        case Service::PowerManagement:
        case Service::ScreenSaver:
            message = call(service, "Inhibit");
            message << kApplication << _reason;
            break;
        // The end of the chain; clearing _requesting lets a later setActive(true) start over.
        case Service::None:
            _requesting = false;
            if (!_loggedAbsence) {
                // Containers, servers and minimal desktops have none of them; the transfers
                // go on, only sleep is not held off.
                qCDebug(lcInhibit) << "no service to keep the system awake during transfers";
                _loggedAbsence = true;
            }
            return;
    }
    // A disconnected bus moves on at once; this recursion goes at most four services deep.
    if (!bus->isConnected()) {
        request(next(service));
        return;
    }
    // The watcher is parented to this, so it goes with the object if no answer comes first.
    auto* watcher = new QDBusPendingCallWatcher(bus->asyncCall(message, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, service](QDBusPendingCallWatcher* w) { granted(service, w); });
}

void SleepInhibitor::granted(Service service, QDBusPendingCallWatcher* watcher) {
    // deleteLater defers the deletion, so reading the reply below still works.
    watcher->deleteLater();
    const QDBusMessage reply = watcher->reply();
    // An error, a timeout after kCallTimeoutMs or a reply without arguments all count as a
    // refusal.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        // Refusals are logged only until a chain has once run out, so later passes stay quiet.
        if (!_loggedAbsence)
            qCDebug(lcInhibit) << addressOf(service).service << "refused:" << reply.errorMessage();
        if (_wanted) {
            request(next(service));
        } else {
            _requesting = false;
        }
        return;
    }
    _requesting = false;
    // The first argument is the handle, whose type depends on the service.
    const QVariant value = reply.arguments().constFirst();
    switch (service) {
        case Service::Logind:
            _logindFd = qvariant_cast<QDBusUnixFileDescriptor>(value);
            break;
        case Service::Portal:
            _portalRequest = qvariant_cast<QDBusObjectPath>(value).path();
            break;
        default:
            // PowerManagement and ScreenSaver return a cookie, needed later for UnInhibit.
            _cookie = value.toUInt();
            break;
    }
    _held = service;
    emit heldChanged(_held);
    // The transfers may have ended while the answer was on its way.
    if (!_wanted)
        release();
}

void SleepInhibitor::release() {
    // _held is cleared before anything is sent, so a second release finds None and does nothing.
    const Service held = _held;
    _held = Service::None;
    switch (held) {
        case Service::Logind:
            // logind lifts the lock when the last copy of the descriptor is closed.
            _logindFd = QDBusUnixFileDescriptor();
            break;
        case Service::Portal:
            // Closing the request object that Inhibit returned ends the portal's inhibition; no
            // reply is awaited.
            _session.send(QDBusMessage::createMethodCall(
                QLatin1String(addressOf(held).service), _portalRequest,
                QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Close")));
            _portalRequest.clear();
            break;
        case Service::PowerManagement:
        case Service::ScreenSaver: {
            // The cookie from the grant tells the service which inhibitor to drop.
            QDBusMessage message = call(held, "UnInhibit");
            message << _cookie;
            _session.send(message);
            _cookie = 0;
            break;
        }
        case Service::None:
            // Nothing was held, so no signal is emitted.
            return;
    }
    emit heldChanged(Service::None);
}
