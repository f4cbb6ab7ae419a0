#pragma once

#include <QDialog>
#include <QString>

#include "shell/EngineErrors.h"

class QPushButton;

// "ab:cd:..." in upper case: the fingerprint in groups of two hex digits.
QString groupedFingerprint(const QString& hex);

// Shows a certificate the logon did not trust and asks what to do with it. For a certificate
// that is new to the server the answers are Trust once, Always trust and Cancel; for one that
// differs from the certificate trusted before it is a warning whose only answers are Always
// trust (the new one) and Cancel, the default.
class CertificateDialog : public QDialog {
    Q_OBJECT

  public:
    enum class Answer { Cancel, TrustOnce, TrustAlways };

    CertificateDialog(QWidget* parent, const CertificateProblem& problem);

    // The button that closed the dialog; Cancel when it was closed otherwise.
    Answer answer() const { return _answer; }

  private:
    Answer _answer = Answer::Cancel;
};
