#pragma once

#include <QByteArray>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>

// A real pyftpdlib server on a free loopback port, run by python3 for one test. The user
// "tester" with password "secret" logs on to home; every logon waits loginDelay seconds
// first (the server blocks while it waits, which is fine for one client per server).
// The server ends with this object (stdin closes, then kill).
class PyFtpd {
  public:
    PyFtpd(const QString& home, double loginDelay = 0) {
        static const char* script = R"PY(
import os, sys, threading, time
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
home, delay = sys.argv[1], float(sys.argv[2])
class SlowAuthorizer(DummyAuthorizer):
    def validate_authentication(self, username, password, handler):
        time.sleep(delay)
        return super().validate_authentication(username, password, handler)
authorizer = SlowAuthorizer()
authorizer.add_user("tester", "secret", home, perm="elradfmwMT")
class Handler(FTPHandler):
    pass
Handler.authorizer = authorizer
server = FTPServer(("127.0.0.1", 0), Handler)
print(server.socket.getsockname()[1], flush=True)
threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
server.serve_forever()
)PY";
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Debian's interpreter, which has the packaged pyftpdlib, even when another python3
        // comes first in PATH.
        const QString python = QFileInfo::exists(QStringLiteral("/usr/bin/python3"))
                                   ? QStringLiteral("/usr/bin/python3")
                                   : QStringLiteral("python3");
        _process.start(python, {QStringLiteral("-c"), QString::fromUtf8(script), home,
                                QString::number(loginDelay)});
        if (!_process.waitForStarted(15000))
            return;
        QByteArray line;
        for (int i = 0; i < 150 && !line.contains('\n'); ++i) {
            _process.waitForReadyRead(100);
            line += _process.readAllStandardOutput();
        }
        _port = line.trimmed().toInt();
    }
    ~PyFtpd() {
        _process.closeWriteChannel();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    PyFtpd(const PyFtpd&) = delete;
    PyFtpd& operator=(const PyFtpd&) = delete;

    // 0 when the server did not come up.
    int port() const { return _port; }

  private:
    QProcess _process;
    int _port = 0;
};
