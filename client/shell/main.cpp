#include <QApplication>
#include <QScreen>

#include "shell/MainWindow.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick FTP"));
    QApplication::setApplicationDisplayName(QStringLiteral("Tarnwick FTP"));
    QApplication::setApplicationVersion(QStringLiteral("2.0.0.0"));

    MainWindow window;
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window, &MainWindow::aboutToQuit);
    window.resize(MainWindow::startSize(QGuiApplication::primaryScreen()->availableGeometry()));
    window.show();
    return QApplication::exec();
}
