#include "dialogs/EditConnctionDialog.h"

#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <algorithm>

#include "dialogs/FtpConfigWidget.h"
#include "shell/MessageBoxes.h"
#include "shell/Translator.h"

namespace {

bool validPort(int port) {
    return port >= 1 && port <= 65535;
}

// The server name becomes the session name, which names a log folder and is an argument of
// log-off where "*" means every session.
bool usableName(const QString& name) {
    if (name == QLatin1String(".") || name == QLatin1String("..") || name == QLatin1String("*"))
        return false;
    return std::none_of(name.cbegin(), name.cend(), [](QChar c) {
        return c == QLatin1Char('/') || c == QLatin1Char('\\') ||
               c.category() == QChar::Other_Control;
    });
}

}  // namespace

EditConnctionDialog::EditConnctionDialog(const ServerSetting& record, QWidget* parent,
                                         const QStringList& takenNames)
    : QDialog(parent), _config(new FtpConfigWidget(this)), _takenNames(takenNames) {
    setWindowTitle(uiText(QStringLiteral("TI_Server")));
    _config->showServerSetting(record, true);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Save)->setText(uiText(QStringLiteral("BT_Save")));
    buttons->button(QDialogButtonBox::Cancel)->setText(uiText(QStringLiteral("BT_Cancel")));
    // Return saves in any button order of the platform (see makeOkCancelButtons).
    buttons->button(QDialogButtonBox::Save)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &EditConnctionDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &EditConnctionDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(_config);
    layout->addWidget(buttons);
}

QString EditConnctionDialog::validationError(const ServerSetting& r,
                                             const QStringList& takenNames) {
    if (r.name.isEmpty())
        return QStringLiteral("Name cannot be empty");
    if (!usableName(r.name)) {
        return QStringLiteral(
            "Name cannot be \"*\", \".\" or \"..\", nor contain \"/\", \"\\\" or control "
            "characters");
    }
    if (takenNames.contains(r.name))
        return QStringLiteral("A server named \"%1\" already exists").arg(r.name);
    if (r.remoteHost.isEmpty())
        return QStringLiteral("RemoteHost cannot be empty");
    if (!validPort(r.remotePort))
        return QStringLiteral("RemotePort is invalid, valid port number is 1~65535");
    // The engine refuses to log on without it; saying so now beats a failed logon later.
    if (r.downloadFolder.isEmpty() || !QFileInfo(r.downloadFolder).isDir())
        return QStringLiteral("DownloadFolder is not an existing folder");
    if (r.useProxy && (r.proxyHost.isEmpty() || !validPort(r.proxyPort)))
        return QStringLiteral("Proxy needs a host and a port between 1 and 65535");
    return {};
}

bool EditConnctionDialog::createDefaultDownloadFolder(const QString& folder) {
    const QString standard = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    if (folder.isEmpty() || QDir::cleanPath(folder) != QDir::cleanPath(standard) ||
        QFileInfo(folder).isDir())
        return true;
    return QDir().mkpath(folder);
}

void EditConnctionDialog::accept() {
    const ServerSetting record = _config->editedServerSetting();
    // The proposed folder is where downloads go on this desktop even if nothing made it yet
    // (a new account); any other folder must exist, as a typing error would not.
    createDefaultDownloadFolder(record.downloadFolder);
    const QString error = validationError(record, _takenNames);
    if (!error.isEmpty()) {
        showErrorMessage(this, error);
        return;
    }
    QDialog::accept();
}
