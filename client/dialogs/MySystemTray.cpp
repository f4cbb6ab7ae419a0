#include "dialogs/MySystemTray.h"

#include <QAction>
#include <QMenu>
#include <QWidget>

#include "shell/Translator.h"

MySystemTray::MySystemTray(QWidget* window) : QObject(window), mainWindow(window) {}

void MySystemTray::setUp() {
    trayIcon = new QSystemTrayIcon(mainWindow);
    trayIcon->setIcon(QIcon(QStringLiteral(":/icons/resources/icons/tarnwick.png")));
    trayIcon->setToolTip(mainWindow->windowTitle());

    // The tray icon does not own its menu; the window does, so it goes with the window.
    auto* menu = new QMenu(mainWindow);
    showAction =
        menu->addAction(uiText(QStringLiteral("ME_Show")), this, &MySystemTray::showMainWindow);
    hideAction =
        menu->addAction(uiText(QStringLiteral("ME_Hide")), this, &MySystemTray::hideMainWindow);
    quitAction =
        menu->addAction(uiText(QStringLiteral("ME_Quit")), this, &MySystemTray::quitMainWindow);
    trayIcon->setContextMenu(menu);

    connect(trayIcon, &QSystemTrayIcon::activated, this, &MySystemTray::sysTrayIconActivated);
    trayIcon->setVisible(true);
}

void MySystemTray::showMainWindow() {
    if (mainWindow->isActiveWindow())
        return;
    mainWindow->setWindowState((mainWindow->windowState() & ~Qt::WindowMinimized) |
                               Qt::WindowActive);
}

void MySystemTray::hideMainWindow() {
    if (mainWindow->windowState() & Qt::WindowMinimized)
        return;
    mainWindow->setWindowState(mainWindow->windowState() | Qt::WindowMinimized);
}

void MySystemTray::quitMainWindow() {
    mainWindow->close();
}

void MySystemTray::sysTrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick)
        showMainWindow();
}
