/*
 * Builds the dialog for a certificate problem reported by the engine: host, reason, subject,
 * issuer, validity and SHA-256 fingerprints. Its title, icon, texts and buttons depend on whether
 * the problem kind is Changed. Each button stores its answer in _answer before closing, so the
 * caller reads answer() after exec returns; any other way of closing leaves Cancel. Small helpers
 * turn raw engine values into shown text: validity stamps into UTC, verification codes into
 * translated reasons, and hex fingerprints into colon-separated groups.
 */
#include "dialogs/CertificateDialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QFont>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "dialogs/MyFormLayout.h"
#include "shell/Translator.h"

namespace {

// The validity date as "YYYY-MM-DD HH:MM:SS UTC", or as the engine wrote it when it is not a
// date in the documented form.
QString validityText(const QString& stamp) {
    // A stamp with a time-zone offset is converted to UTC before formatting; a text that is not an
    // ISO date fails isValid and is shown unchanged.
    const QDateTime when = QDateTime::fromString(stamp, Qt::ISODate);
    return when.isValid() ? when.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"))
                          : stamp;
}

// The verification result in the user's words: the common causes have their own text, any
// other keeps the TLS layer's description.
QString reasonText(int code, const QString& engineReason) {
    // Several codes share one key. Any code not listed falls to default and shows the engine's own
    // text, untranslated.
    const char* key = nullptr;
    switch (code) {
        case 18:  // the certificate signs itself
        case 19:  // a self-signed certificate in the chain
            key = "LB_CertReasonSelfSigned";
            break;
        case 2:   // issuer certificate not found
        case 20:  // issuer certificate not found locally
        case 21:  // the only certificate cannot be verified
            key = "LB_CertReasonUnknownIssuer";
            break;
        case 10:
            key = "LB_CertReasonExpired";
            break;
        case 9:
            key = "LB_CertReasonNotYetValid";
            break;
        case 62:  // host name mismatch
        case 64:  // IP address mismatch
            key = "LB_CertReasonHostMismatch";
            break;
        default:
            return engineReason;
    }
    return uiText(QString::fromLatin1(key));
}

// Values are plain text and mouse-selectable so they can be copied. Long subjects wrap, and the
// fixed-pitch font keeps fingerprint groups aligned.
QLabel* valueLabel(QWidget* parent, const QString& text, const char* name, bool fixedPitch) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    if (fixedPitch)
        label->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    return label;
}

}  // namespace

// Takes the digits two at a time in upper case, so "ab12cd" gives "AB:12:CD". An odd length leaves
// one digit in the last group ("abc" gives "AB:C"), and an empty string gives an empty result.
QString groupedFingerprint(const QString& hex) {
    QStringList groups;
    for (qsizetype i = 0; i < hex.size(); i += 2)
        groups << hex.mid(i, 2).toUpper();
    return groups.join(QLatin1Char(':'));
}

CertificateDialog::CertificateDialog(QWidget* parent, const CertificateProblem& problem)
    : QDialog(parent) {
    // Every kind other than Changed gets the untrusted wording, the warning icon and three
    // buttons.
    const bool changed = problem.kind == CertificateProblem::Kind::Changed;
    setWindowTitle(uiText(changed ? QStringLiteral("LB_CertChangedTitle")
                                  : QStringLiteral("LB_CertUntrustedTitle")));
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout();
    auto* icon = new QLabel(this);
    const int iconSize = style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, this);
    icon->setPixmap(
        style()
            ->standardIcon(changed ? QStyle::SP_MessageBoxCritical : QStyle::SP_MessageBoxWarning,
                           nullptr, this)
            .pixmap(iconSize, iconSize));
    top->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    auto* headline = new QLabel(uiText(changed ? QStringLiteral("LB_CertChangedHeadline")
                                               : QStringLiteral("LB_CertUntrustedHeadline")),
                                this);
    headline->setObjectName(QStringLiteral("headline"));
    QFont bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    headline->setWordWrap(true);
    texts->addWidget(headline);
    auto* description = new QLabel(uiText(changed ? QStringLiteral("LB_CertChangedDesc")
                                                  : QStringLiteral("LB_CertUntrustedDesc"))
                                       .arg(problem.host),
                                   this);
    description->setObjectName(QStringLiteral("description"));
    description->setTextFormat(Qt::PlainText);
    description->setWordWrap(true);
    texts->addWidget(description);
    top->addLayout(texts, 1);
    layout->addLayout(top);

    // Created without a parent; the dialog's layout takes ownership once the form is added to it.
    auto* form = new MyFormLayout();
    form->setContentsMargins(10, 10, 10, 10);
    form->addRow(uiText(QStringLiteral("LB_CertHost")),
                 valueLabel(this, problem.host, "hostValue", false));
    form->addRow(uiText(QStringLiteral("LB_CertReason")),
                 valueLabel(this, reasonText(problem.code, problem.reason), "reasonValue", false));
    form->addRow(uiText(QStringLiteral("LB_CertSubject")),
                 valueLabel(this, problem.subject, "subjectValue", false));
    form->addRow(uiText(QStringLiteral("LB_CertIssuer")),
                 valueLabel(this, problem.issuer, "issuerValue", false));
    form->addRow(
        uiText(QStringLiteral("LB_CertValidity")),
        valueLabel(this,
                   uiText(QStringLiteral("LB_CertValidityRange"))
                       .arg(validityText(problem.notBefore), validityText(problem.notAfter)),
                   "validityValue", false));
    // A changed certificate shows the trusted and the new fingerprint one above the other so the
    // user can compare them.
    if (changed) {
        form->addRow(uiText(QStringLiteral("LB_CertTrustedFingerprint")),
                     valueLabel(this, groupedFingerprint(problem.trustedSha256),
                                "trustedFingerprintValue", true));
        form->addRow(
            uiText(QStringLiteral("LB_CertNewFingerprint")),
            valueLabel(this, groupedFingerprint(problem.sha256), "fingerprintValue", true));
    } else {
        form->addRow(
            uiText(QStringLiteral("LB_CertFingerprint")),
            valueLabel(this, groupedFingerprint(problem.sha256), "fingerprintValue", true));
    }
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* once = nullptr;
    // once stays null when changed. It is only used as the preferred button in the other case, so
    // preferred is never null.
    if (!changed) {
        once = buttons->addButton(uiText(QStringLiteral("BT_TrustOnce")),
                                  QDialogButtonBox::AcceptRole);
        once->setObjectName(QStringLiteral("trustOnce"));
        // Sets _answer before accept, so the value is in place when exec returns.
        connect(once, &QPushButton::clicked, this, [this] {
            _answer = Answer::TrustOnce;
            accept();
        });
    }
    QPushButton* always =
        buttons->addButton(uiText(changed ? QStringLiteral("BT_TrustNewCertificate")
                                          : QStringLiteral("BT_TrustAlways")),
                           QDialogButtonBox::AcceptRole);
    always->setObjectName(QStringLiteral("trustAlways"));
    connect(always, &QPushButton::clicked, this, [this] {
        _answer = Answer::TrustAlways;
        accept();
    });
    QPushButton* cancel =
        buttons->addButton(uiText(QStringLiteral("BT_Cancel")), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    // Esc or closing the window also rejects without running this handler, and _answer then keeps
    // its initial Cancel.
    connect(cancel, &QPushButton::clicked, this, [this] {
        _answer = Answer::Cancel;
        reject();
    });
    // Enter must not trust a certificate that replaced the trusted one.
    QPushButton* preferred = changed ? cancel : once;
    // For an untrusted certificate, Trust once is the default. Focus is placed on the same button,
    // so the keyboard starts there.
    preferred->setDefault(true);
    preferred->setFocus();
    layout->addWidget(buttons);
}
