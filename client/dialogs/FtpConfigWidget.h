#pragma once

#include <QWidget>

#include "shell/ServerSetting.h"

class MyPasswordLineEdit;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTabWidget;

// The form of one saved server: a General and an Advanced page. It never talks to the engine:
// its owner gives it a record (showServerSetting) and takes the edited one back
// (editedServerSetting). GUI thread only.
class FtpConfigWidget : public QWidget {
    Q_OBJECT

  public:
    explicit FtpConfigWidget(QWidget* parent = nullptr);

    // Fills the form from record; the name field is disabled unless nameEditable.
    void showServerSetting(const ServerSetting& record, bool nameEditable);
    // The record last shown, with every field of the form copied into it (the proxy group
    // included). dontPromptInsecureConnection keeps the value it was given.
    ServerSetting editedServerSetting();

  public slots:
    void tlsModeChanged(int index);
    void activeModeChanged(int idx);
    void useProxyToggled(bool checked);
    void selectDownloadFolder();
    // Tries the values in the form, as they are, in the connection test dialog.
    void testConnection();

  private:
    QWidget* createGeneralPage();
    QWidget* createAdvancedPage();
    // Shows the hint under the address while the port is the one SSH servers use.
    void updatePortHint();

    ServerSetting _record;
    QTabWidget* _pages = nullptr;
    QLineEdit* _name = nullptr;
    QComboBox* _protocol = nullptr;
    QLineEdit* _host = nullptr;
    QSpinBox* _port = nullptr;
    QLabel* _portHint = nullptr;
    QLineEdit* _user = nullptr;
    MyPasswordLineEdit* _password = nullptr;
    QComboBox* _tlsMode = nullptr;
    QLineEdit* _downloadFolder = nullptr;
    QComboBox* _transferMode = nullptr;
    QComboBox* _preserveFileTime = nullptr;
    QSpinBox* _maxConn = nullptr;
    QSpinBox* _keepAlive = nullptr;
    QGroupBox* _proxyGroup = nullptr;
    QCheckBox* _useProxy = nullptr;
    QComboBox* _proxyType = nullptr;
    QLineEdit* _proxyHost = nullptr;
    QLineEdit* _proxyPort = nullptr;
    QLineEdit* _proxyUser = nullptr;
    QLineEdit* _proxyPassword = nullptr;
};
