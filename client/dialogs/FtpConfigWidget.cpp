/*
 * Builds the two tabs of the server form and moves a ServerSetting into and out of them.
 * showServerSetting keeps the record in _record and copies each field into its widget.
 * editedServerSetting copies the widgets back into that same _record and returns it, so record
 * fields with no widget keep the values they were given. While the user edits, slots keep the
 * widgets consistent: the TLS mode moves the port between 21 and 990, active mode disables and
 * clears the proxy, the proxy checkbox enables its fields, and port 22 shows a hint. Test
 * connection runs the current edits in a modal dialog.
 */
#include "dialogs/FtpConfigWidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "dialogs/MyFormLayout.h"
#include "dialogs/MyPasswordLineEdit.h"
#include "dialogs/TestConnectionDialog.h"
#include "shell/Translator.h"

namespace {

// Looks up the translated text for a Latin-1 key.
QString text(const char* key) {
    return uiText(QString::fromLatin1(key));
}

// Index order of the proxy type selector; the texts are protocol names and stay untranslated.
const struct {
    // stored is kept as the combo item's data and ends up in ServerSetting::proxyType; shown is
    // the visible item text.
    const char* stored;
    const char* shown;
} kProxyTypes[] = {
    {"socks5", "SOCKS5"},
    {"socks4", "SOCKS4"},
    {"socks4a", "SOCKS4a"},
    {"http", "HTTP CONNECT"},
};

// Index of the implicit TLS entry in the TLS mode selector built in createGeneralPage; it must
// stay in step with that list's order.
constexpr int kImplicitTls = 1;
constexpr int kFtpPort = 21;
constexpr int kImplicitTlsPort = 990;
constexpr int kSshPort = 22;

// A label whose mnemonic focuses field.
QLabel* buddyLabel(const char* key, QWidget* field, QWidget* parent) {
    auto* label = new QLabel(text(key), parent);
    label->setBuddy(field);
    return label;
}

}  // namespace

// Both pages are built before showServerSetting runs, because it writes into every widget pointer
// they set.
FtpConfigWidget::FtpConfigWidget(QWidget* parent) : QWidget(parent) {
    _pages = new QTabWidget(this);
    _pages->setMinimumWidth(480);
    _pages->addTab(createGeneralPage(), text("LB_General"));
    _pages->addTab(createAdvancedPage(), text("LB_Advanced"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(_pages);
    auto* test = new QPushButton(text("BT_TestConnection"), this);
    test->setObjectName(QStringLiteral("testConnection"));
    // Enter in the form still saves it.
    test->setAutoDefault(false);
    connect(test, &QPushButton::clicked, this, &FtpConfigWidget::testConnection);
    auto* testRow = new QHBoxLayout();
    testRow->addWidget(test);
    testRow->addStretch();
    layout->addLayout(testRow);
    // Fills the form from a default-constructed record, so the widgets start from known values;
    // the explicit useProxyToggled call inside sets the proxy fields' enabled state.
    showServerSetting(_record, true);
}

QWidget* FtpConfigWidget::createGeneralPage() {
    auto* page = new QWidget(this);
    auto* form = new MyFormLayout(page);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    _name = new QLineEdit(page);
    _name->setObjectName(QStringLiteral("name"));
    form->addRow(buddyLabel("LB_Name", _name, page), _name);

    _protocol = new QComboBox(page);
    _protocol->addItem(QStringLiteral("FTP"));
    // Sized to "FTP": a wide selector would squeeze the host and folder fields beside it.
    _protocol->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    _host = new QLineEdit(page);
    _host->setObjectName(QStringLiteral("host"));
    _port = new QSpinBox(page);
    _port->setObjectName(QStringLiteral("port"));
    // The range starts at 0; the editor dialog's validation later refuses 0.
    _port->setRange(0, 65535);
    _port->setValue(kFtpPort);
    auto* hostRow = new QHBoxLayout();
    hostRow->addWidget(_host, 1);
    hostRow->addWidget(new QLabel(QStringLiteral(":"), page));
    hostRow->addWidget(_port);
    form->addRow(_protocol, hostRow);
    // Said before connecting: an SSH server on port 22 would only fail the logon.
    _portHint = new QLabel(text("LB_Port22Hint"), page);
    _portHint->setObjectName(QStringLiteral("portHint"));
    _portHint->setWordWrap(true);
    _portHint->setForegroundRole(QPalette::PlaceholderText);
    _portHint->setVisible(false);
    form->addRow(QString(), _portHint);
    // Connected after the initial setValue, so the hint first reacts to changes made by
    // showServerSetting, tlsModeChanged or the user.
    connect(_port, &QSpinBox::valueChanged, this, &FtpConfigWidget::updatePortHint);

    _user = new QLineEdit(page);
    _user->setObjectName(QStringLiteral("user"));
    form->addRow(buddyLabel("LB_User", _user, page), _user);

    _password = new MyPasswordLineEdit(page);
    _password->setObjectName(QStringLiteral("password"));
    form->addRow(buddyLabel("LB_Password", _password, page), _password);

    _tlsMode = new QComboBox(page);
    _tlsMode->setObjectName(QStringLiteral("tlsMode"));
    // Item order is what sslMode stores: index 0 for the first key through 3 for the last; index 1
    // is kImplicitTls.
    for (const char* key :
         {"LB_PlainFTP", "LB_FTPImplicit", "LB_FTPExplicit", "LB_PlainOrExplicit"})
        _tlsMode->addItem(text(key));
    // Already connected when the constructor calls showServerSetting, so setting sslMode there can
    // move the port; showServerSetting sets the port afterwards for that reason.
    connect(_tlsMode, &QComboBox::currentIndexChanged, this, &FtpConfigWidget::tlsModeChanged);
    form->addRow(buddyLabel("LB_TLSMode", _tlsMode, page), _tlsMode);

    // Typed or chosen: a folder the file dialog cannot show (not made yet, on a path the
    // dialog hides) can still be named.
    _downloadFolder = new QLineEdit(page);
    _downloadFolder->setObjectName(QStringLiteral("downloadFolder"));
    auto* browse = new QPushButton(text("BT_Browser"), page);
    browse->setObjectName(QStringLiteral("browseDownloadFolder"));
    connect(browse, &QPushButton::clicked, this, &FtpConfigWidget::selectDownloadFolder);
    auto* folderRow = new QHBoxLayout();
    folderRow->addWidget(_downloadFolder, 1);
    folderRow->addWidget(browse);
    form->addRow(buddyLabel("LB_DownloadFolder", _downloadFolder, page), folderRow);
    return page;
}

QWidget* FtpConfigWidget::createAdvancedPage() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);

    auto* transfer = new QGroupBox(text("TB_TransferSetting"), page);
    auto* transferForm = new MyFormLayout(transfer);
    _transferMode = new QComboBox(transfer);
    _transferMode->setObjectName(QStringLiteral("transferMode"));
    _transferMode->addItem(text("CMB_Passive"));
    _transferMode->addItem(text("CMB_Active"));
    connect(_transferMode, &QComboBox::currentIndexChanged, this,
            &FtpConfigWidget::activeModeChanged);
    transferForm->addRow(buddyLabel("LB_TransferMode", _transferMode, transfer), _transferMode);
    _preserveFileTime = new QComboBox(transfer);
    _preserveFileTime->setObjectName(QStringLiteral("preserveFileTime"));
    _preserveFileTime->addItem(text("LB_Enabled"));
    _preserveFileTime->addItem(text("LB_Disabled"));
    transferForm->addRow(buddyLabel("LB_PreserveFileTime", _preserveFileTime, transfer),
                         _preserveFileTime);
    _maxConn = new QSpinBox(transfer);
    _maxConn->setObjectName(QStringLiteral("maxConn"));
    // Both spin boxes accept 0 through 99.
    _maxConn->setRange(0, 99);
    transferForm->addRow(buddyLabel("LB_MaxConn", _maxConn, transfer), _maxConn);
    layout->addWidget(transfer);

    auto* server = new QGroupBox(text("LB_Server"), page);
    auto* serverForm = new MyFormLayout(server);
    _keepAlive = new QSpinBox(server);
    _keepAlive->setObjectName(QStringLiteral("keepAlive"));
    _keepAlive->setRange(0, 99);
    serverForm->addRow(buddyLabel("LB_KeepAlive", _keepAlive, server), _keepAlive);
    layout->addWidget(server);

    _proxyGroup = new QGroupBox(text("LB_Proxy"), page);
    _proxyGroup->setObjectName(QStringLiteral("proxyGroup"));
    auto* proxyForm = new MyFormLayout(_proxyGroup);
    _useProxy = new QCheckBox(text("LB_EnableProxy"), _proxyGroup);
    _useProxy->setObjectName(QStringLiteral("useProxy"));
    connect(_useProxy, &QCheckBox::toggled, this, &FtpConfigWidget::useProxyToggled);
    proxyForm->addRow(_useProxy);
    _proxyType = new QComboBox(_proxyGroup);
    _proxyType->setObjectName(QStringLiteral("proxyType"));
    for (const auto& type : kProxyTypes)
        _proxyType->addItem(QString::fromLatin1(type.shown), QString::fromLatin1(type.stored));
    proxyForm->addRow(buddyLabel("LB_ProxyType", _proxyType, _proxyGroup), _proxyType);
    _proxyHost = new QLineEdit(_proxyGroup);
    _proxyHost->setObjectName(QStringLiteral("proxyHost"));
    proxyForm->addRow(buddyLabel("LB_Host", _proxyHost, _proxyGroup), _proxyHost);
    _proxyPort = new QLineEdit(_proxyGroup);
    _proxyPort->setObjectName(QStringLiteral("proxyPort"));
    // The validator limits typing to integers 0 through 65535. An empty field still reads back as
    // 0 through toInt.
    _proxyPort->setValidator(new QIntValidator(0, 65535, _proxyPort));
    proxyForm->addRow(buddyLabel("LB_Port", _proxyPort, _proxyGroup), _proxyPort);
    _proxyUser = new QLineEdit(_proxyGroup);
    _proxyUser->setObjectName(QStringLiteral("proxyUser"));
    proxyForm->addRow(buddyLabel("LB_User", _proxyUser, _proxyGroup), _proxyUser);
    _proxyPassword = new QLineEdit(_proxyGroup);
    _proxyPassword->setObjectName(QStringLiteral("proxyPassword"));
    _proxyPassword->setEchoMode(QLineEdit::Password);
    proxyForm->addRow(buddyLabel("LB_Password", _proxyPassword, _proxyGroup), _proxyPassword);
    layout->addWidget(_proxyGroup);

    layout->addStretch();
    return page;
}

// Each widget set here can fire its change slot, but only when its value actually changes.
void FtpConfigWidget::showServerSetting(const ServerSetting& record, bool nameEditable) {
    _record = record;
    _name->setText(record.name);
    _name->setEnabled(nameEditable);
    _host->setText(record.remoteHost);
    // May move the port between 21 and 990; the port set next wins.
    _tlsMode->setCurrentIndex(record.sslMode);
    _port->setValue(record.remotePort);
    _user->setText(record.user);
    _password->setText(record.password);
    _downloadFolder->setText(record.downloadFolder);
    _transferMode->setCurrentIndex(record.activeMode ? 1 : 0);
    _preserveFileTime->setCurrentIndex(record.preserveFileTime ? 0 : 1);
    _maxConn->setValue(record.maxConnCnt);
    _keepAlive->setValue(record.keepAlive);
    _useProxy->setChecked(record.useProxy);
    _proxyType->setCurrentIndex(
        std::max(0, _proxyType->findData(normalizedProxyType(record.proxyType))));
    _proxyHost->setText(record.proxyHost);
    _proxyPort->setText(QString::number(record.proxyPort));
    _proxyUser->setText(record.proxyUser);
    _proxyPassword->setText(record.proxyPassword);
    // Called directly because toggled fires only on a change of state. Without it, a record with
    // useProxy false shown over an already unchecked box would leave the fields' enabled state as
    // it was.
    useProxyToggled(record.useProxy);
}

// Writes into the member _record rather than a copy, so every call also changes what a later call
// starts from. Fields without a widget pass through unchanged.
ServerSetting FtpConfigWidget::editedServerSetting() {
    _record.name = _name->text();
    _record.remoteHost = _host->text();
    _record.remotePort = _port->value();
    _record.sslMode = _tlsMode->currentIndex();
    _record.user = _user->text();
    _record.password = _password->text();
    // Transfer mode index 1 is Active, matching the order in createAdvancedPage.
    _record.activeMode = _transferMode->currentIndex() == 1;
    // Inverted mapping: index 0 is Enabled, so index 0 means true.
    _record.preserveFileTime = _preserveFileTime->currentIndex() == 0;
    _record.keepAlive = _keepAlive->value();
    _record.maxConnCnt = _maxConn->value();
    _record.downloadFolder = _downloadFolder->text();
    // The proxy group is saved too: a form that shows editable values and then drops the
    // edits would lose what the user typed without a word.
    _record.useProxy = _useProxy->isChecked();
    // The stored name, for example "socks4a" for the SOCKS4a entry, not the shown text.
    _record.proxyType = _proxyType->currentData().toString();
    _record.proxyHost = _proxyHost->text();
    // toInt gives 0 for empty or unparsable text.
    _record.proxyPort = _proxyPort->text().toInt();
    _record.proxyUser = _proxyUser->text();
    _record.proxyPassword = _proxyPassword->text();
    return _record;
}

// Swaps only the two well-known ports. Port 21 with implicit TLS becomes 990, and 990 with any
// other mode becomes 21. A custom port such as 2121 is left alone.
void FtpConfigWidget::tlsModeChanged(int index) {
    if (_port->value() == kFtpPort && index == kImplicitTls) {
        _port->setValue(kImplicitTlsPort);
    } else if (_port->value() == kImplicitTlsPort && index != kImplicitTls) {
        _port->setValue(kFtpPort);
    }
}

// Clearing the checkbox emits toggled, which disables the proxy's fields through useProxyToggled.
void FtpConfigWidget::activeModeChanged(int idx) {
    // Active data connections are dialled by the server, so a proxy cannot carry them.
    const bool passive = idx == 0;
    _proxyGroup->setEnabled(passive);
    _useProxy->setEnabled(passive);
    if (!passive && _useProxy->isChecked())
        _useProxy->setChecked(false);
}

// Enables the five detail fields only; the checkbox and the group follow activeModeChanged.
void FtpConfigWidget::useProxyToggled(bool checked) {
    for (QWidget* field : {static_cast<QWidget*>(_proxyType), static_cast<QWidget*>(_proxyHost),
                           static_cast<QWidget*>(_proxyPort), static_cast<QWidget*>(_proxyUser),
                           static_cast<QWidget*>(_proxyPassword)}) {
        field->setEnabled(checked);
    }
}

void FtpConfigWidget::updatePortHint() {
    // The one protocol offered is FTP: port 22 with it is a mistake worth a word.
    _portHint->setVisible(_port->value() == kSshPort);
}

// editedServerSetting also stores the unsaved edits in _record. The dialog runs modally and its
// result is not used.
void FtpConfigWidget::testConnection() {
    // On the editor's window: the form may sit deep inside it.
    TestConnectionDialog dialog(editedServerSetting(), window());
    dialog.exec();
}

// Starts in the typed folder when there is one. Only the first selected path is taken.
void FtpConfigWidget::selectDownloadFolder() {
    QFileDialog dialog(this);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (!_downloadFolder->text().isEmpty())
        dialog.setDirectory(_downloadFolder->text());
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        _downloadFolder->setText(dialog.selectedFiles().constFirst());
}
