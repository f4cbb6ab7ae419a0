#pragma once

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

// Desktop notifications (org.freedesktop.Notifications on the session bus) about one
// connection's transfers: its queue ran empty, or one of its tasks failed. Each connection
// (key: its session name) has at most one notification on screen; a new one replaces it.
// Clicking it, or its Show button, emits activated with the key. A desktop without a
// notification service shows nothing, and nothing fails. Calls never block. GUI thread only.
class DesktopNotifier : public QObject {
    Q_OBJECT

  public:
    // On the session bus, or on bus (tests hand in a private one).
    explicit DesktopNotifier(QObject* parent = nullptr);
    explicit DesktopNotifier(const QDBusConnection& bus, QObject* parent = nullptr);

    // The queue of key's connection to server ended: done tasks succeeded, failed did not.
    void queueFinished(const QString& key, const QString& server, int done, int failed);
    // A task of key's connection to server failed; name is the file or folder it moved.
    void taskFailed(const QString& key, const QString& server, const QString& name);

    // The service's id of key's notification, 0 while none was shown.
    uint notificationId(const QString& key) const { return _idOfKey.value(key, 0); }

  signals:
    // The user clicked key's notification or its Show button.
    void activated(const QString& key);

  private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

  private:
    void notify(const QString& key, const QString& summary, const QString& body,
                const QString& category);

    QDBusConnection _bus;
    QHash<QString, uint> _idOfKey;
    QHash<uint, QString> _keyOfId;
    bool _markup = true;  // until the service says otherwise, as most do
};
