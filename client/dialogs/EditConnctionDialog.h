#pragma once

#include <QDialog>
#include <QStringList>

#include "shell/ServerSetting.h"

class FtpConfigWidget;

// The dialog that creates a new server: the server form with Save and Cancel. Save keeps the
// dialog open with an error box while the record breaks a rule (validationError).
class EditConnctionDialog : public QDialog {
    Q_OBJECT

  public:
    // takenNames are the names of the saved servers; the new one must differ from all.
    EditConnctionDialog(const ServerSetting& record, QWidget* parent = nullptr,
                        const QStringList& takenNames = {});

    FtpConfigWidget* configWidget() const { return _config; }

    // Why record cannot be saved, or an empty text when it can. Checked in this order: the
    // name (present, usable as a folder name and as a session name), a name already taken,
    // the host, the port, the download folder (an existing folder), the proxy's address
    // when the proxy is on.
    static QString validationError(const ServerSetting& record, const QStringList& takenNames);
    // Makes folder when it is the user's standard download folder and does not exist yet
    // (an account where nothing made it). Returns false only when making it failed.
    static bool createDefaultDownloadFolder(const QString& folder);

  public slots:
    void accept() override;

  private:
    FtpConfigWidget* _config;
    QStringList _takenNames;
};
