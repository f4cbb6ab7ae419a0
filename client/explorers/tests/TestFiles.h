#pragma once

// Files with known contents for the explorers' tests, which compare what moved byte for byte.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QTest>

// Bytes that differ at every position and between seeds, so a shifted or mixed-up copy shows.
inline QByteArray pattern(int size, int seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return data;
}

// Writes data to path, making its folder; fails the running test when it cannot.
inline void writeFile(const QString& path, const QByteArray& data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(data), data.size());
}
