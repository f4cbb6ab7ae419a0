#pragma once

#include <QHash>
#include <QIcon>
#include <QString>

// File-type icons for names in a listing: the desktop's icon theme by MIME type (found from
// the name alone, nothing is read), the project's own file and folder icons where the theme
// has none. Icons are cached by suffix as written (case-sensitive). GUI thread only.
class MyFileIconProvider {
  public:
    // The process-wide instance, created on first use.
    static MyFileIconProvider& instance();

    QIcon folderIcon();
    QIcon iconForFileName(const QString& name);
    // How many suffixes have an icon cached.
    int cachedSuffixCount() const { return static_cast<int>(_bySuffix.size()); }

  private:
    MyFileIconProvider() = default;

    QIcon _folder;
    QIcon _file;
    QHash<QString, QIcon> _bySuffix;
};
