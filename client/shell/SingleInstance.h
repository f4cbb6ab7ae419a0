#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

// One running program per user and settings folder. The first process holds a lock file in the
// runtime folder and listens on a local socket beside it; a later start with the same settings
// folder asks that process to raise its window and then ends. A lock left by a process that
// died is recognised as stale and taken over.
class SingleInstance : public QObject {
    Q_OBJECT

  public:
    // runtimeFolder holds the lock and the socket; settingsFolder is the key, so programs with
    // different settings folders (the demo profile and the real one) run side by side.
    SingleInstance(const QString& runtimeFolder, const QString& settingsFolder,
                   QObject* parent = nullptr);
    ~SingleInstance() override;

    // False when another process runs on the settings folder (it has been asked to raise its
    // window); true otherwise, also when the runtime folder takes no lock (with a warning).
    bool claim();

    // The socket's path for the pair; the lock file is the same path with ".lock" added.
    static QString socketPath(const QString& runtimeFolder, const QString& settingsFolder);

  signals:
    // A later start asked for the window.
    void raiseRequested();

  private:
    bool askRunningToRaise() const;

    QString _socketPath;
    QLockFile _lock;
    QLocalServer* _server = nullptr;
};
