/*
 * Icons are resolved lazily and then kept. The folder and generic file icons are built on first
 * request from the theme, falling back to bundled images. Each suffix is looked up once through
 * the MIME database by extension, and later names with that suffix get the stored icon.
 */
#include "explorers/MyFileIconProvider.h"

#include <QMimeDatabase>

MyFileIconProvider& MyFileIconProvider::instance() {
    static MyFileIconProvider provider;
    return provider;
}

QIcon MyFileIconProvider::folderIcon() {
    if (_folder.isNull())
        _folder = QIcon::fromTheme(QStringLiteral("folder"),
                                   QIcon(QStringLiteral(":/icons/resources/icons/folder.png")));
    return _folder;
}

QIcon MyFileIconProvider::iconForFileName(const QString& name) {
    if (_file.isNull())
        _file = QIcon::fromTheme(QStringLiteral("text-x-generic"),
                                 QIcon(QStringLiteral(":/icons/resources/icons/file.png")));
    // A name with no dot, or one that ends in a dot (such as "README" or "notes."), gets the
    // generic file icon and adds nothing to the cache; ".bashrc" has suffix "bashrc".
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot == name.size() - 1)
        return _file;
    const QString suffix = name.mid(dot + 1);
    auto it = _bySuffix.constFind(suffix);
    if (it != _bySuffix.constEnd())
        return *it;
    static const QMimeDatabase mimes;
    const QMimeType type = mimes.mimeTypeForFile(name, QMimeDatabase::MatchExtension);
    // The theme is tried with the MIME type's own icon name first, then its generic one, and then
    // the generic file icon. Whatever comes out, even that fallback, is cached for the suffix.
    QIcon icon = QIcon::fromTheme(type.iconName());
    if (icon.isNull())
        icon = QIcon::fromTheme(type.genericIconName(), _file);
    _bySuffix.insert(suffix, icon);
    return icon;
}
