#pragma once

#include <QDialog>
#include <QString>
#include <optional>

class QPushButton;

// What a logon refused because of the server's certificate tells about it.
struct CertificateProblem {
    enum class Kind { NotTrusted, Changed };

    Kind kind = Kind::NotTrusted;
    QString sha256;  // 64 lower-case hex digits
    QString subject;
    QString issuer;
    QString notBefore;
    QString notAfter;
    QString host;
    QString reason;  // the engine's words, used when the code has no text of its own
    int code = 0;
    QString trustedSha256;  // Changed only: the fingerprint pinned before

    // The problem an error text describes (a logon's, or a listing's or task's that met the
    // refusal while reconnecting), or nothing when it is another error or its description
    // cannot be read (the text is then shown as it is). Only a text that starts with the
    // engine's prefix counts: words a server sent back must not bring up a trust question.
    static std::optional<CertificateProblem> fromLogonError(const QString& errorText);
};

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
