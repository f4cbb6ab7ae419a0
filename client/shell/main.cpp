#include <QApplication>
#include <QStandardPaths>
#include <QTimer>

#include "shell/DragDropExt.h"
#include "shell/MainWindow.h"
#include "shell/SingleInstance.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick FTP"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tarnwick FTP"));
    QApplication::setApplicationVersion(QStringLiteral("2.0.0.0"));
    // Lets the desktop match the window to its menu entry and icon.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.example.tarnwick.Tarnwick"));

    // Two programs on one settings file would overwrite each other's changes; a second start
    // raises the running window instead.
    SingleInstance instance(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation),
                            QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
    if (!instance.claim())
        return 0;

    // Silent on failure: without it only dragging entries out to the file manager is missing.
    platform::registerDragDropExt(QCoreApplication::applicationDirPath());

    MainWindow window;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, &MainWindow::aboutToQuit);
    QObject::connect(&instance, &SingleInstance::raiseRequested, &window, &MainWindow::raiseWindow);
    window.restoreWindowState();
    window.show();
    // Once the window is up: the question about transfers an earlier run left unfinished.
    QTimer::singleShot(0, &window, &MainWindow::offerUnfinishedTransfers);
    return QApplication::exec();
}
