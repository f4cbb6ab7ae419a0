/*
 * Puts a window's icon in the tray. setUp creates the icon and its menu once, and retranslateUi
 * refreshes the menu texts. The menu actions and a double click restore, minimise or close the
 * window by changing its window state.
 */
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
    menu->setObjectName(QStringLiteral("trayMenu"));
    // The texts are left empty here and are filled by retranslateUi just below, the same call that
    // is used when the language changes.
    showAction = menu->addAction(QString(), this, &MySystemTray::showMainWindow);
    hideAction = menu->addAction(QString(), this, &MySystemTray::hideMainWindow);
    quitAction = menu->addAction(QString(), this, &MySystemTray::quitMainWindow);
    retranslateUi();
    trayIcon->setContextMenu(menu);

    connect(trayIcon, &QSystemTrayIcon::activated, this, &MySystemTray::sysTrayIconActivated);
    trayIcon->setVisible(true);
}

void MySystemTray::retranslateUi() {
    // Before setUp the actions do not exist yet, so a language change at that point has nothing to
    // update.
    if (!showAction)
        return;
    showAction->setText(uiText(QStringLiteral("ME_Show")));
    hideAction->setText(uiText(QStringLiteral("ME_Hide")));
    quitAction->setText(uiText(QStringLiteral("ME_Quit")));
}

void MySystemTray::showMainWindow() {
    if (mainWindow->isActiveWindow())
        return;
    // Clears only the minimised flag and adds active, keeping any other state: a window that is
    // both maximised and minimised comes back maximised and active.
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
