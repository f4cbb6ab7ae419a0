#pragma once

#include <QString>
#include <optional>

// The engine's error texts that the program answers with a question of its own, read into
// values. Parsed by the engine wrapper (CRavlin.cpp), the one place that knows how the engine
// marks them; the windows and dialogs only see these values.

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
    // engine's mark counts: words a server sent back must not bring up a trust question.
    static std::optional<CertificateProblem> fromLogonError(const QString& errorText);
};

// Whether a logon failed because the server offered no TLS where the entry uses it only when
// offered: the user is then asked whether to go on in plain FTP. Only the engine's mark at the
// start of the text counts, as for certificates.
bool isTlsNotOffered(const QString& errorText);

// What a transfer does with a target that already exists. Ask is the program's own answer (it
// puts the question); the engine is only ever handed one of the others, applied to each file
// of a folder task as to a single file.
enum class ExistingRule {
    Ask,
    Overwrite,
    Resume,  // continue a shorter target; a target of the source's size is kept
    Rename,  // the new file gets the first free name "name (1).ext", ...
    Skip,
    OverwriteIfNewer,
    OverwriteIfSizeDiffers
};

// The direction of a transfer queued with a rule.
enum class TransferDirection { Download, Upload };

// How the files of a finished task were checked, read from the engine's text for it.
enum class TransferCheck {
    None,     // not checked: running, failed, a delete, or verification off
    Hash,     // the server's hash matched the local file's (the text names the algorithm)
    Size,     // the server offers no hash: the sizes matched
    Skipped,  // the rule kept the existing target; nothing was sent
};

TransferCheck transferCheckOf(const QString& verification);
