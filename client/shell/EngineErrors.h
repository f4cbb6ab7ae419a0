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
