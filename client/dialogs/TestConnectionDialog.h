#pragma once

#include <QByteArray>
#include <QDialog>
#include <QString>
#include <memory>
#include <optional>

#include "shell/FailureCause.h"
#include "shell/ServerSetting.h"

class QLabel;
class QMovie;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

// Tries one server entry, with the values it is given and without saving them: resolve,
// connect (through the proxy when set), greeting, TLS, log-on, features, listing the top
// folder and one data connection. Each step shows as it runs, with its result and time, and
// the first failure is explained in words. The test runs on a worker thread and starts when
// the dialog is made; Cancel ends it at once, and so does closing the dialog. GUI thread only.
class TestConnectionDialog : public QDialog {
    Q_OBJECT

  public:
    explicit TestConnectionDialog(const ServerSetting& entry, QWidget* parent = nullptr);
    ~TestConnectionDialog() override;

    // The entry as the engine's connection test takes it: a JSON object with the settings
    // file's server members, the passwords as typed.
    static QByteArray entryJson(const ServerSetting& entry);
    // Whether the test still runs.
    bool running() const { return _running; }

  public slots:
    void reject() override;
    // Ends the running test; its steps that did not end stay as they are.
    void cancelTest();

  signals:
    // The test ended: passed, failed or cancelled.
    void testEnded();

  private:
    class Relay;

    void startTest(const ServerSetting& entry);
    void stepReported(const TestStepReport& report);
    void ended(const QString& error, const std::optional<FailureCause>& cause);
    void setDetailsShown(bool shown);

    QString _testId;
    QString _address;  // host:port, for the heading
    bool _running = false;
    bool _cancelled = false;
    bool _stepPassed = false;  // a step reported success
    std::shared_ptr<Relay> _relay;
    QLabel* _heading = nullptr;
    QTreeWidget* _steps = nullptr;
    QLabel* _resultTitle = nullptr;
    QLabel* _result = nullptr;
    QPushButton* _detailsButton = nullptr;
    QPlainTextEdit* _details = nullptr;
    QPushButton* _cancel = nullptr;
    QPushButton* _close = nullptr;
    QMovie* _spinner = nullptr;
};
