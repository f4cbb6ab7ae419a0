#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QTimer;

// Shows that the engine is re-establishing a broken connection: the host and the attempt
// count, with an animated status line. Cancel hides it and emits cancelled(); the owner
// decides what that means for the engine.
class ReconnectDialog : public QDialog {
    Q_OBJECT

  public:
    explicit ReconnectDialog(QWidget* parent = nullptr);

    // Puts the texts of the current language back and restarts the animation.
    void reset();
    // "host:port" and "current/maximum".
    void showAttempt(const QString& host, int port, int currentAttempt, int maxAttempts);

  public slots:
    void timeout();
    // Cancel, Escape or the close button: stops the animation and hides the dialog.
    void reject() override;

  signals:
    void cancelled();

  private:
    QLabel* _status;
    QLabel* _hostCaption;
    QLabel* _hostValue;
    QLabel* _retryCaption;
    QLabel* _retryValue;
    QPushButton* _cancel = nullptr;
    QTimer* _timer;
    int _dots = 0;
};
