// Checks what the program finds under ":/": exactly the icons it asks for, each one readable, and
// two language files that answer the same keys in the same order.

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTest>

namespace {

const QString iconFolder = QStringLiteral(":/icons/resources/icons");
const QString englishFile = QStringLiteral(":/lang/resources/lang/lang_us_en");
const QString chineseFile = QStringLiteral(":/lang/resources/lang/lang_zh_cn");

QStringList expectedIcons() {
    return QString::fromLatin1(TARNWICK_EXPECTED_ICONS).split(QLatin1Char(','));
}

struct Entry {
    QString key;
    QString text;
};

// The same line rules the translator applies: trimmed lines, "//" comments, the first colon
// splits key from text, a line without a colon is its own key and text.
QList<Entry> readEntries(const QByteArray& content) {
    QList<Entry> entries;
    const QString text = QString::fromUtf8(content);
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("//")))
            continue;
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon < 0)
            entries.append({line, line});
        else
            entries.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return entries;
}

QByteArray readResource(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

QStringList keysOf(const QList<Entry>& entries) {
    QStringList keys;
    for (const Entry& e : entries)
        keys.append(e.key);
    return keys;
}

}  // namespace

class ResourcesTest : public QObject {
    Q_OBJECT

  private slots:
    void iconReadable_data() {
        QTest::addColumn<QString>("name");
        for (const QString& name : expectedIcons())
            QTest::newRow(qPrintable(name)) << name;
    }

    void iconReadable() {
        QFETCH(QString, name);
        QImageReader reader(iconFolder + QLatin1Char('/') + name);
        const QImage image = reader.read();
        QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
        QVERIFY(image.width() >= 64 && image.height() == image.width());
        QVERIFY(image.hasAlphaChannel());
        if (name.endsWith(QLatin1String(".gif"))) {
            QVERIFY(reader.supportsAnimation());
            QVERIFY(reader.imageCount() > 1);
        }
    }

    // A name missing from the build's list would still render but never be checked.
    void noUnlistedIcons() {
        QStringList present = QDir(iconFolder).entryList(QDir::Files);
        QStringList expected = expectedIcons();
        present.sort();
        expected.sort();
        QCOMPARE(present, expected);
    }

    void languageFilesMatch() {
        const QByteArray english = readResource(englishFile);
        const QByteArray chinese = readResource(chineseFile);
        QVERIFY(!english.isEmpty());
        QVERIFY(!chinese.isEmpty());

        for (const QByteArray* content : {&english, &chinese}) {
            QVERIFY2(!content->startsWith("\xEF\xBB\xBF"), "no byte-order mark");
            QVERIFY2(!content->contains('\r'), "lines end with a line feed alone");
        }

        const QList<Entry> en = readEntries(english);
        const QList<Entry> zh = readEntries(chinese);
        QCOMPARE(keysOf(zh), keysOf(en));

        const QStringList keys = keysOf(en);
        QCOMPARE(QSet<QString>(keys.cbegin(), keys.cend()).size(), keys.size());
        for (const QString& key : {QStringLiteral("LB_CreateFolder"), QStringLiteral("LB_Rename"),
                                   QStringLiteral("TB_TransferSetting")})
            QVERIFY2(keys.contains(key), qPrintable(key));

        for (qsizetype i = 0; i < zh.size(); ++i) {
            QVERIFY2(!en[i].text.isEmpty(), qPrintable(en[i].key));
            QVERIFY2(!zh[i].text.isEmpty(), qPrintable(zh[i].key));
            // A placeholder the English text fills must be filled by the Chinese text as well.
            for (const QLatin1String mark : {QLatin1String("%1"), QLatin1String("%2")})
                QCOMPARE(zh[i].text.contains(mark), en[i].text.contains(mark));
        }
    }
};

QTEST_GUILESS_MAIN(ResourcesTest)
#include "resources_test.moc"
