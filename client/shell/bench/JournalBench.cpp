// Figures, not a pass/fail test: what the journal of unfinished transfers costs. 10,000 small
// files are queued as single-file downloads from a real pyftpdlib server on loopback, once with
// the journal off and once on (alternating, rounds as asked), and the time per file is printed
// side by side with the journal's writes and the GUI thread's longest stall meanwhile.
//
//     QT_QPA_PLATFORM=offscreen build/client/shell_journal_bench [files] [rounds]
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "shell/Controller.h"
#include "shell/TransferJournal.h"
#include "shell/tests/PyFtpd.h"
#include "shell/tests/TestHome.h"

namespace {

// Every served file has this size; the last check compares the first downloaded file against it.
constexpr int kFileBytes = 2048;
// Thirty minutes for all files of one run to end; past that, the run counts as failed.
constexpr int kDeadlineMs = 30 * 60 * 1000;

struct Figures {
    double queueMsPerFile = 0;  // the GUI thread's time to queue one file
    double totalMsPerFile = 0;  // from the first queue call to the last file done
    qint64 longestStallMs = 0;  // the longest gap of a 10 ms timer on the GUI thread
    int journalWrites = 0;
    bool ok = false;
};

// Runs the event loop until done() holds or the deadline passes.
template <typename Done>
bool waitFor(Done done, int ms) {
    QElapsedTimer clock;
    clock.start();
    // Events are processed for at most 20 ms at a time, so the deadline is checked about that
    // often. false means the time ran out first.
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QString logon(const QString& server) {
    Controller* controller = Controller::instance();
    QString session;
    QString error;
    bool answered = false;
    // The tag picks this call's answer out of the logonEvent signals.
    const quint64 tag = controller->logon(server);
    // The connection lives only as long as context, so no signal reaches the captured locals after
    // the return.
    QObject context;
    QObject::connect(controller, &Controller::logonEvent, &context,
                     [&](QString name, QString err, quint64 t) {
                         if (t != tag)
                             return;
                         session = name;
                         error = err;
                         answered = true;
                     });
    // Sixty seconds for the answer. A timeout or an error text gives an empty session, which run
    // reports as a failed round.
    if (!waitFor([&] { return answered; }, 60000) || !error.isEmpty()) {
        std::fprintf(stderr, "logon failed: %s\n", qPrintable(error));
        return QString();
    }
    return session;
}

Figures run(const QString& server, int files, const QString& target, bool journalOn,
            const QString& journalFolder) {
    Figures f;
    Controller* controller = Controller::instance();
    // Only the on runs open the journal; the off runs measure the same downloads without it.
    if (journalOn)
        controller->openJournal(journalFolder);
    const QString session = logon(server);
    if (session.isEmpty())
        return f;
    // The target is emptied on each run, so the size check at the end sees this run's file.
    QDir(target).removeRecursively();
    QDir().mkpath(target);

    int ended = 0;
    QObject context;
    QObject::connect(controller, &Controller::taskUpdateEvent, &context, [&](const TaskInfo& ti) {
        if (ti.finished())
            ++ended;
    });
    QElapsedTimer stallClock;
    stallClock.start();
    qint64 lastTick = 0;
    QTimer ticker;
    // Keeps the largest gap between ticks; with a 10 ms timer, gaps well above 10 ms mean the GUI
    // thread was busy.
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = stallClock.elapsed();
        f.longestStallMs = std::max(f.longestStallMs, now - lastTick);
        lastTick = now;
    });

    QElapsedTimer total;
    total.start();
    QElapsedTimer queueing;
    qint64 queueNs = 0;
    ticker.start(10);
    // Taken again after start, so the setup before the first tick does not count as a stall.
    lastTick = stallClock.elapsed();
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i, 5, 10, QLatin1Char('0'));
        // Only the time inside queueDownload is summed, not the event processing below it.
        queueing.start();
        controller->queueDownload(session, false, QDir(target).filePath(name),
                                  QStringLiteral("/") + name);
        queueNs += queueing.nsecsElapsed();
        // Let the GUI thread breathe as a user's clicks would: the queued signals drain.
        if (i % 200 == 199)
            QCoreApplication::processEvents();
    }
    f.ok = waitFor([&] { return ended >= files; }, kDeadlineMs);
    const double totalMs = static_cast<double>(total.nsecsElapsed()) / 1e6;
    ticker.stop();
    f.queueMsPerFile = static_cast<double>(queueNs) / 1e6 / files;
    // For example, 10,000 files ending after 25 s give 2.5 ms per file.
    f.totalMsPerFile = totalMs / files;
    if (journalOn) {
        TransferJournal* journal = controller->journal();
        // After flush the file holds every change so far. Once every task has ended it must list
        // none, or the run fails.
        journal->flush();
        f.journalWrites = journal->writeCount();
        f.ok = f.ok && TransferJournal::readFile(journal->filePath()).isEmpty();
        controller->closeJournal();
    }
    controller->logoff(session);
    // Checks only the first file, which must have arrived whole.
    f.ok =
        f.ok && QFileInfo(QDir(target).filePath(QStringLiteral("f00000.bin"))).size() == kFileBytes;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    TestHome home;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick FTP"));
    // A count below 1, or a non-number that atoi reads as 0, becomes 1.
    const int files = argc > 1 ? std::max(1, atoi(argv[1])) : 10000;
    const int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 1;

    QTemporaryDir served;
    QTemporaryDir work;
    const QByteArray content(kFileBytes, 'x');
    for (int i = 0; i < files; ++i) {
        // Names are zero-padded to five digits, so 7 becomes f00007.bin, the same names that run
        // asks for.
        QFile file(served.filePath(QStringLiteral("f%1.bin").arg(i, 5, 10, QLatin1Char('0'))));
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != kFileBytes)
            return 2;
    }
    PyFtpd server(served.path());
    // A port of 0 means the server did not start. Exit code 2 marks setup failures, and 1 a failed
    // round.
    if (server.port() == 0) {
        std::fprintf(stderr, "pyftpdlib could not be started\n");
        return 2;
    }
    ServerSetting s;
    s.name = QStringLiteral("bench");
    s.remoteHost = QStringLiteral("127.0.0.1");
    s.remotePort = server.port();
    s.user = QStringLiteral("tester");
    s.password = QStringLiteral("secret");
    s.dontPromptInsecureConnection = true;
    s.downloadFolder = work.path();
    Controller::instance()->addServerSetting(s);

    std::printf("%d files of %d bytes, single-file downloads, pyftpdlib on loopback\n", files,
                kFileBytes);
    std::printf("%-8s %6s %14s %14s %12s %8s\n", "journal", "round", "queue ms/file",
                "total ms/file", "GUI stall ms", "writes");
    bool ok = true;
    for (int round = 1; round <= rounds; ++round) {
        // Off and on alternate inside each round, so both use the same server and files.
        for (const bool on : {false, true}) {
            const Figures f = run(s.name, files, work.filePath(QStringLiteral("target")), on,
                                  work.filePath(QStringLiteral("journal")));
            ok = ok && f.ok;
            std::printf("%-8s %6d %14.4f %14.3f %12lld %8d%s\n", on ? "on" : "off", round,
                        f.queueMsPerFile, f.totalMsPerFile,
                        static_cast<long long>(f.longestStallMs), f.journalWrites,
                        f.ok ? "" : "  (FAILED)");
            // Flushed per row, so each figure shows while later rounds still run.
            std::fflush(stdout);
        }
    }
    return ok ? 0 : 1;
}
