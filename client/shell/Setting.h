#pragma once

#include <QHash>
#include <QMetaType>
#include <QString>

#include "shell/EngineErrors.h"
#include "shell/ServerSetting.h"

// The desktop program's copy of all settings. servers is keyed by server name and has no
// meaningful order.
struct Setting {
    QHash<QString, ServerSetting> servers;
    int language = 0;  // 0 English, anything else Chinese
    int logLevel = 0;
    QString logFolder;
    int connectTimeout = 30;
    int readTimeout = 5;
    int fileSizeFormat = 0;
    int fileSizePrecision = 2;
    // The answer when a transfer's target exists; Ask puts the question each time.
    ExistingRule existingFileRule = ExistingRule::Ask;
    // Compare each transferred file with the server's hash of it (or its size).
    bool verifyTransfers = true;
};

// Equal when the scalars and the servers (by name, with ServerSetting equality) are equal.
bool operator==(const Setting& a, const Setting& b);

Q_DECLARE_METATYPE(Setting)
