#pragma once

// A real FTP server for the explorer tests and the screenshot program: runs the engine tests'
// fixtures/ftpserver.py (a server on a free loopback port, a test user with a temporary home)
// and reads the JSON line it prints once the server greets. The server stops when this object
// goes: closing its stdin ends the script, which stops the server and removes the home.

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>

class FtpServer {
  public:
    // Starts server ("pyftpdlib", ...) in plain mode from the fixtures in fixturesDir; waits
    // at most a minute. running() says whether it came up, problem() why not.
    FtpServer(const QString& fixturesDir, const QString& server) {
        _process.setProgram(QStringLiteral("/usr/bin/python3"));
        _process.setArguments({fixturesDir + QStringLiteral("/ftpserver.py"),
                               QStringLiteral("start"), server, QStringLiteral("--mode"),
                               QStringLiteral("plain")});
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start();
        QDeadlineTimer deadline(60000);
        while (!_process.canReadLine() && _process.state() != QProcess::NotRunning &&
               !deadline.hasExpired())
            _process.waitForReadyRead(
                static_cast<int>(std::min<qint64>(deadline.remainingTime(), 1000)));
        const QJsonObject reply = QJsonDocument::fromJson(_process.readLine()).object();
        if (reply.contains(QStringLiteral("port"))) {
            port = reply.value(QStringLiteral("port")).toInt();
            user = reply.value(QStringLiteral("user")).toString();
            password = reply.value(QStringLiteral("password")).toString();
            home = reply.value(QStringLiteral("home")).toString();
            _running = true;
        } else {
            _problem = reply.isEmpty() ? QStringLiteral("ftpserver.py gave no answer")
                                       : QString::fromUtf8(QJsonDocument(reply).toJson());
        }
    }

    ~FtpServer() {
        _process.closeWriteChannel();
        if (!_process.waitForFinished(10000)) {
            _process.terminate();
            _process.waitForFinished(5000);
        }
    }

    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    bool running() const { return _running; }
    QString problem() const { return _problem; }

    int port = 0;
    QString user;
    QString password;
    QString home;  // the user's home on disk: "/" on the server

  private:
    QProcess _process;
    bool _running = false;
    QString _problem;
};
