// Figures for docs/performance.md, not a pass/fail test: a 10,000-entry listing parsed and
// shown in the remote table, re-sorted by each column, and the GUI thread's load while 1,000
// queued tasks each report progress ten times a second.
//
//     QT_QPA_PLATFORM=offscreen build/client/explorers_bench
#include <time.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QTimer>
#include <QtTest>

#include "explorers/ExplorerTab.h"
#include "explorers/FileExplorer.h"
#include "explorers/MyFileTable.h"
#include "explorers/TaskExplorer.h"
#include "shell/Controller.h"
#include "shell/TaskInfo.h"
#include "shell/Translator.h"
#include "shell/tests/TestHome.h"

namespace {

// The load run sends kTasks * kUpdatesPerSecond = 10 000 reports a second for kLoadSeconds
// seconds, about 50 000 in all.
constexpr int kEntries = 10000;
constexpr int kTasks = 1000;
constexpr int kUpdatesPerSecond = 10;
constexpr int kLoadSeconds = 5;

// Builds one listing line per entry in the semicolon-separated form the explorer parses. Because
// 7919 shares no factor with 10000, i * 7919 mod kEntries is a permutation of 0 to 9999, so names
// never repeat and do not arrive sorted. Every tenth entry is a folder.
QString listingText() {
    QString text;
    for (int i = 0; i < kEntries; ++i) {
        const bool dir = i % 10 == 0;
        text += QStringLiteral("entry-%1.%2;%3;%4;2024-%5-%6 12:%7\r\n")
                    .arg((i * 7919) % kEntries)
                    .arg(dir ? "d" : (i % 3 ? "txt" : "tar.gz"))
                    .arg(dir ? "true" : "false")
                    .arg((i * 104729LL) % 100000000)
                    .arg(i % 12 + 1, 2, 10, QLatin1Char('0'))
                    .arg(i % 28 + 1, 2, 10, QLatin1Char('0'))
                    .arg(i % 60, 2, 10, QLatin1Char('0'));
    }
    return text;
}

// Reads the CPU time of the calling thread only, so the load figure counts the GUI thread's work
// and no other thread's.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

class ExplorersBench : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        Translator::instance().setLanguage(0);
        // Stops the run early when no Controller is available for the tabs below.
        QVERIFY(Controller::instance() != nullptr);
    }

    void showListing10k() {
        FileExplorer explorer;
        explorer.resize(1200, 800);
        explorer.show();
        const QString text = listingText();
        int round = 0;
        QBENCHMARK {
            // A different path each round, as a user moving between two large folders.
            explorer.showListing(round++ % 2 ? QStringLiteral("/a") : QStringLiteral("/b"), text);
            QCoreApplication::processEvents();
        }
        // The explorer holds one entry beyond the kEntries it parsed.
        QCOMPARE(static_cast<int>(explorer.entries().size()), kEntries + 1);
    }

    void resort10k_data() {
        QTest::addColumn<int>("column");
        QTest::newRow("name") << 1;
        QTest::newRow("date") << 2;
        QTest::newRow("type") << 3;
        QTest::newRow("size") << 4;
    }
    void resort10k() {
        QFETCH(int, column);
        FileExplorer explorer;
        explorer.resize(1200, 800);
        explorer.show();
        explorer.showListing(QStringLiteral("/a"), listingText());
        QCoreApplication::processEvents();
        QHeaderView* header = explorer.table()->horizontalHeader();
        bool descending = false;
        // Alternating the order each round makes every round change the sort indicator, so each
        // one re-sorts.
        QBENCHMARK {
            descending = !descending;
            header->setSortIndicator(column, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
            QCoreApplication::processEvents();
        }
    }

    void queuedTasksUnderLoad() {
        ExplorerTab tab(ServerSetting(), QStringLiteral("bench"));
        tab.resize(1200, 800);
        tab.show();
        tab.bottomTabs()->setCurrentWidget(tab.queuedTasks());
        std::vector<TaskInfo> tasks(kTasks);
        const int64_t start = QDateTime::currentMSecsSinceEpoch();
        for (int i = 0; i < kTasks; ++i) {
            TaskInfo& ti = tasks[static_cast<size_t>(i)];
            ti.sessionName = QStringLiteral("bench");
            ti.taskId =
                QStringLiteral("%1-0000-0000-0000-000000000000").arg(i, 8, 16, QLatin1Char('0'));
            // Cycles over the task kinds by i % 5, so the rows mix operations.
            ti.type = static_cast<TaskKind>(i % 5);
            ti.localPath = QStringLiteral("/home/user/Downloads/file-%1.bin").arg(i);
            ti.remotePath = QStringLiteral("/pub/file-%1.bin").arg(i);
            ti.state = TaskState::Running;
            ti.startTime = start;
            // Each task reports once here, so every row exists before the load starts.
            tab.taskUpdateEvent(ti);
        }
        QCoreApplication::processEvents();

        // Every 10 ms a hundredth of the tasks report: each task ten times a second, its
        // percent moving by one each time so that no report is throttled away.
        constexpr int kTickMs = 10;
        // With 10 ms ticks this is 1000 * 10 * 10 / 1000 = 100 reports per tick. Every task is
        // covered each 10 ticks, which is ten times a second.
        constexpr int kPerTick = kTasks * kUpdatesPerSecond * kTickMs / 1000;
        int next = 0;
        int64_t reports = 0;
        QTimer ticker;
        ticker.setTimerType(Qt::PreciseTimer);
        connect(&ticker, &QTimer::timeout, &tab, [&] {
            for (int k = 0; k < kPerTick; ++k) {
                TaskInfo& ti = tasks[static_cast<size_t>(next)];
                next = (next + 1) % kTasks;
                ti.percent = (ti.percent + 1) % 100;
                ti.endTime = QDateTime::currentMSecsSinceEpoch();
                ti.uploadSpeed = ti.downloadSpeed = 1048576 + next;
                // Queued, as the Controller's signal reaches the tab.
                QMetaObject::invokeMethod(
                    &tab, [&tab, copy = ti] { tab.taskUpdateEvent(copy); }, Qt::QueuedConnection);
                ++reports;
            }
        });
        QElapsedTimer wall;
        // CPU time is read just before the ticker starts, so the setup above is not counted.
        const double cpuBefore = threadCpuSeconds();
        wall.start();
        ticker.start(kTickMs);
        QEventLoop loop;
        // The nested loop runs the ticker and the queued reports for kLoadSeconds, then quits.
        QTimer::singleShot(kLoadSeconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        ticker.stop();
        const double cpu = threadCpuSeconds() - cpuBefore;
        // Busy is CPU time over wall time; for example, 1.5 s of CPU over 5.0 s reads 30.0 %.
        const double seconds = static_cast<double>(wall.elapsed()) / 1000.0;
        qInfo(
            "queued tasks: %d tasks, %lld reports in %.2f s (%.0f per second); GUI thread "
            "busy %.1f %% (%.3f s CPU)",
            kTasks, static_cast<long long>(reports), seconds,
            static_cast<double>(reports) / seconds, 100.0 * cpu / seconds, cpu);
        // No report ends a task, so all kTasks rows must still be listed.
        QCOMPARE(tab.queuedTasks()->table()->rowCount(), kTasks);
    }
};

TARNWICK_TEST_MAIN(ExplorersBench)
#include "ExplorersBench.moc"
