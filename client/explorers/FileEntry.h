#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <vector>

// One row of a file listing. The parent entry is {"..", "", true, "", 0}.
struct FileEntry {
    QString name;      // without path
    QString modified;  // as the listing gives it; shown and sorted as text
    bool isDir = false;
    QString sizeText;  // what the Size column shows, from formatFileSize
    uint64_t size = 0;
    bool isLink = false;  // a symbolic link; isDir is what the server says of it

    bool isParent() const { return isDir && name == QLatin1String(".."); }
    static FileEntry parent() { return {QStringLiteral(".."), {}, true, {}, 0}; }
};

// The size text of the settings FileSizeFormat (0 bytes, grouped as the default QLocale writes
// numbers; 1 units B to TB) and FileSizePrecision (decimals for the unit form).
QString formatFileSize(uint64_t size, int format, int decimalPlaces);

// The entries of the engine's listing text: lines separated by CR LF, each
// "name;true|false;size;modified", with a fifth field "link" for a symbolic link. Lines with
// fewer than four fields, and lines whose name is empty, "." or ".." or holds a "/", are
// skipped and their text added to skipped (when given); other fields after the fourth are
// ignored. A size that is not a decimal number counts as 0.
std::vector<FileEntry> parseListing(const QString& text, int sizeFormat, int sizePrecision,
                                    QStringList* skipped = nullptr);
