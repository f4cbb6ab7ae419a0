#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <optional>

// Looks up the program's visible texts by key in the language file of the current language.
// GUI thread only.
class Translator {
  public:
    using Table = QHash<QString, QString>;

    // The single instance: language 0, no table until the first setLanguage.
    static Translator& instance();

    // The text of key, or an empty string when the key or the table is missing.
    QString text(const QString& key) const;
    // Stores index and loads its language file (0 English, 1 Chinese). When the file cannot be
    // read (any other index) the previous table stays in force.
    void setLanguage(int index);
    int language() const { return _language; }

    // The table the lines of a language file describe.
    static Table parse(const QStringList& lines);

  private:
    Translator() = default;

    int _language = 0;
    std::optional<Table> _table;
};

// Shorthand for Translator::instance().text(key).
QString uiText(const QString& key);
