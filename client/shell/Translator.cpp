/*
 * Loads a language file from the program's resources into a key-to-text table and serves lookups
 * from it through the single instance and uiText. setLanguage reads the file, hands its lines to
 * parse, and only then swaps Qt's own translator to match. Lookups before the first successful
 * load return empty text.
 */
#include "shell/Translator.h"

#include <QCoreApplication>
#include <QFile>
#include <QLibraryInfo>
#include <QTranslator>

namespace {

// Only indexes 0 and 1 have a file; any other index yields an empty path.
QString languageFilePath(int index) {
    switch (index) {
        case 0:
            return QStringLiteral(":/lang/resources/lang/lang_us_en");
        case 1:
            return QStringLiteral(":/lang/resources/lang/lang_zh_cn");
        default:
            return {};
    }
}

}  // namespace

Translator::Translator() = default;
Translator::~Translator() = default;

Translator& Translator::instance() {
    static Translator translator;
    return translator;
}

QString Translator::text(const QString& key) const {
    return _table ? _table->value(key) : QString();
}

void Translator::setLanguage(int index) {
    // Stored before the file is tried, so language() reports the index asked for even when its
    // file is missing.
    _language = index;
    const QString path = languageFilePath(index);
    if (path.isEmpty())
        return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QString content = QString::fromUtf8(file.readAll());
    file.close();
    _table = parse(content.split(QLatin1Char('\n')));
    installQtTranslation(index);
}

QString Translator::qtLocaleName(int index) {
    return index == 1 ? QStringLiteral("zh_CN") : QString();
}

void Translator::installQtTranslation(int index) {
    // The old translator is removed first, so at most one translator of this class is installed;
    // for English or with no application object, none replaces it.
    if (_qtTranslator) {
        QCoreApplication::removeTranslator(_qtTranslator.get());
        _qtTranslator.reset();
    }
    const QString locale = qtLocaleName(index);
    if (locale.isEmpty() || !QCoreApplication::instance())
        return;
    auto translator = std::make_unique<QTranslator>();
    // Missing translation files (the package is not installed) leave Qt's texts in English.
    if (!translator->load(QStringLiteral("qtbase_") + locale,
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        return;
    if (QCoreApplication::installTranslator(translator.get()))
        _qtTranslator = std::move(translator);
}

Translator::Table Translator::parse(const QStringList& lines) {
    Table table;
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("//")))
            continue;
        // Splits at the first colon only, so the text may hold colons: title: A:B maps title to
        // A:B. A line without a colon maps to itself, and a later duplicate key replaces the
        // earlier one.
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0) {
            table.insert(line, line);
            continue;
        }
        QString text = line.mid(colon + 1).trimmed();
        text.replace(QLatin1String("\\n"), QLatin1String("\n"));
        table.insert(line.left(colon).trimmed(), text);
    }
    return table;
}

QString uiText(const QString& key) {
    return Translator::instance().text(key);
}
