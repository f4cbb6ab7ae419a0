#pragma once

#include <QByteArray>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtGlobal>

// Points the per-user folders at a fresh temporary home for the whole test run, so the
// settings file the Controller makes never touches the real one. Construct before the
// application object.
class TestHome {
  public:
    TestHome() {
        qputenv("HOME", _dir.path().toUtf8());
        QStandardPaths::setTestModeEnabled(true);
    }
    QString path() const { return _dir.path(); }

  private:
    QTemporaryDir _dir;
};

#define TARNWICK_TEST_MAIN(TestClass)                                     \
    int main(int argc, char** argv) {                                     \
        TestHome home;                                                    \
        QApplication app(argc, argv);                                     \
        QApplication::setApplicationName(QStringLiteral("Tarnwick FTP")); \
        TestClass test;                                                   \
        return QTest::qExec(&test, argc, argv);                           \
    }
