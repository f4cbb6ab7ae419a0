#pragma once

#include <QObject>
#include <QSystemTrayIcon>

class QAction;
class QWidget;

// The main window's icon in the notification area, with a Show / Hide / Quit menu.
class MySystemTray : public QObject {
    Q_OBJECT

  public:
    // Stores the window it acts on (also its parent); creates nothing until setUp.
    explicit MySystemTray(QWidget* mainWindow);
    // Creates the icon, its menu and connections and shows the icon. Call once.
    void setUp();
    // Sets the menu's texts again in the current language.
    void retranslateUi();

  public slots:
    // Restores and activates the window unless it is already active.
    void showMainWindow();
    // Minimises the window (it is not hidden).
    void hideMainWindow();
    // Asks the window to close, with its usual confirmation.
    void quitMainWindow();
    // A double click shows the window; other activations do nothing.
    void sysTrayIconActivated(QSystemTrayIcon::ActivationReason reason);

  private:
    QWidget* mainWindow;
    QSystemTrayIcon* trayIcon = nullptr;
    QAction* showAction = nullptr;
    QAction* hideAction = nullptr;
    QAction* quitAction = nullptr;
};
