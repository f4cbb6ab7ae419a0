#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

class QTranslator;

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
    // read (any other index) the previous table stays in force. Qt's own texts (the buttons of
    // input and file dialogs) follow: their translation for the language is installed in the
    // application when Qt's translation files are there, and removed for English. Installing
    // or removing one sends every widget a LanguageChange event.
    void setLanguage(int index);
    int language() const { return _language; }

    // The table the lines of a language file describe.
    static Table parse(const QStringList& lines);
    // The locale whose Qt translations go with a language index ("zh_CN"), empty for English
    // and unknown indexes.
    static QString qtLocaleName(int index);
    // Whether a translation of Qt's own texts is installed now.
    bool qtTranslationInstalled() const { return _qtTranslator != nullptr; }

  private:
    Translator();
    ~Translator();
    void installQtTranslation(int index);

    int _language = 0;
    std::optional<Table> _table;
    std::unique_ptr<QTranslator> _qtTranslator;
};

// Shorthand for Translator::instance().text(key).
QString uiText(const QString& key);
