#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>

class QDBusPendingCallWatcher;

// Keeps the computer from suspending while transfers run. setActive(true) takes one inhibitor
// from the first service that grants it, in this order: logind on the system bus (a file
// descriptor held open), the desktop portal's Inhibit, org.freedesktop.PowerManagement's
// Inhibit, org.freedesktop.ScreenSaver's Inhibit (the last three on the session bus);
// setActive(false) gives it back. A machine without any of them is no error: the first
// failure is logged once at debug level and nothing is shown. Calls never block: each answer
// arrives through the event loop, and a release asked for while a request is on its way
// happens when the answer comes. GUI thread only.
class SleepInhibitor : public QObject {
    Q_OBJECT

  public:
    enum class Service { None, Logind, Portal, PowerManagement, ScreenSaver };

    // The buses to ask; the system's and the session's by default. Tests hand in private ones.
    explicit SleepInhibitor(QObject* parent = nullptr);
    SleepInhibitor(const QDBusConnection& systemBus, const QDBusConnection& sessionBus,
                   QObject* parent = nullptr);
    ~SleepInhibitor() override;

    // Whether the computer should be kept awake; reason is what the service may show the
    // user ("3 transfers running"), read when an inhibitor is taken.
    void setActive(bool active, const QString& reason = QString());
    bool active() const { return _wanted; }
    // The service whose inhibitor is held now, None when none is.
    Service held() const { return _held; }

  signals:
    // An inhibitor was taken from service, or given back (None).
    void heldChanged(SleepInhibitor::Service service);

  private:
    // Asks service (and the ones after it, as each refuses) for an inhibitor.
    void request(Service service);
    void granted(Service service, QDBusPendingCallWatcher* call);
    void release();

    QDBusConnection _system;
    QDBusConnection _session;
    QString _reason;
    bool _wanted = false;
    bool _requesting = false;  // an answer is on its way
    Service _held = Service::None;
    QDBusUnixFileDescriptor _logindFd;  // logind: held open while the inhibitor holds
    QString _portalRequest;             // portal: the request object to close
    uint _cookie = 0;                   // PowerManagement, ScreenSaver
    bool _loggedAbsence = false;
};
