// Pictures of the start-up question about unfinished transfers, for a look at its layout:
//     dialogs_unfinished_screenshot <en|zh> <light|dark> <file.png>
// Not a test: it checks nothing.
#include <QApplication>
#include <QPalette>
#include <QStyleFactory>
#include <QTimer>

#include "dialogs/UnfinishedTransfersDialog.h"
#include "shell/Translator.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // Fewer than three arguments after the program name end the run with 2 before any window
    // exists, so no picture is written.
    if (argc < 4)
        return 2;
    // Only "zh" selects language 1; any other first argument gives 0, the English texts the tests
    // also run with.
    Translator::instance().setLanguage(QByteArray(argv[1]) == "zh" ? 1 : 0);
    // Any second argument other than "dark" keeps the platform's own style and palette.
    if (QByteArray(argv[2]) == "dark") {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QPalette p;
        p.setColor(QPalette::Window, QColor(53, 53, 53));
        p.setColor(QPalette::WindowText, Qt::white);
        p.setColor(QPalette::Base, QColor(35, 35, 35));
        p.setColor(QPalette::AlternateBase, QColor(53, 53, 53));
        p.setColor(QPalette::Text, Qt::white);
        p.setColor(QPalette::Button, QColor(53, 53, 53));
        p.setColor(QPalette::ButtonText, Qt::white);
        p.setColor(QPalette::Highlight, QColor(42, 130, 218));
        p.setColor(QPalette::HighlightedText, Qt::black);
        QApplication::setPalette(p);
    }
    // Each record takes its name as the task id and joins it to fixed local and remote folders, so
    // one name fills three fields.
    const auto record = [](const char* name, const char* server, bool upload, bool folder,
                           int64_t done, int64_t total) {
        JournalRecord r;
        r.taskId = QString::fromLatin1(name);
        r.server = QString::fromUtf8(server);
        r.upload = upload;
        r.folder = folder;
        r.localPath = QStringLiteral("/home/lin/Downloads/") + QString::fromUtf8(name);
        r.remotePath = QStringLiteral("/pub/releases/") + QString::fromUtf8(name);
        r.bytesDone = done;
        r.bytesTotal = total;
        return r;
    };
    // The rows mix download and upload, file and folder, non-ASCII server and file names, a total
    // of -1 and a transfer with 0 bytes done.
    const QList<JournalRecord> records = {
        record("debian-12.8.0-amd64-DVD-1.iso", "Mirror", false, false, 1'288'490'188,
               3'994'091'520),
        record("photos-2026/", "家里的 NAS", true, true, 734'003'200, 2'147'483'648),
        record("backup.tar.zst", "Office", true, false, 52'428'800, -1),
        record("报告 2026.pdf", "Office", false, false, 0, 4'404'019),
    };
    UnfinishedTransfersDialog dialog(nullptr, records);
    dialog.show();
    // The dialog gets 400 ms of the event loop after show before the grab; closing and quitting
    // then ends exec.
    QTimer::singleShot(400, &dialog, [&] {
        // With no format given, the picture's format follows the file name's suffix.
        dialog.grab().save(QString::fromLocal8Bit(argv[3]));
        dialog.close();
        app.quit();
    });
    return QApplication::exec();
}
