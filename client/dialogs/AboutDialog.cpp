/*
 * Builds the about box from fixed texts, translated labels, links from aboutLinks, and build and
 * system facts from QSysInfo. buildDate parses the compiler's __DATE__, and buildVersion turns
 * that date into a day count; both are shown in the build group. The OK button accepts the dialog.
 * The report button asks the platform shell to open the issue page and passes a callback that
 * shows an error naming the page only while the dialog still exists.
 */
#include "dialogs/AboutDialog.h"

#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSysInfo>
#include <QUrl>
#include <QVBoxLayout>

#include "dialogs/MyFormLayout.h"
#include "shell/AboutLinks.h"
#include "shell/MessageBoxes.h"
#include "shell/PlatformShell.h"
#include "shell/Translator.h"

namespace {

// Caption and shown text are HTML-escaped because the label is rich text; href is inserted
// unescaped. Clicks open the link in the system handler through setOpenExternalLinks, so no slot
// is connected.
QLabel* linkLabel(const QString& caption, const QString& href, const QString& shown,
                  QWidget* parent) {
    auto* label = new QLabel(QStringLiteral("%1 <a href=\"%2\">%3</a>")
                                 .arg(caption.toHtmlEscaped(), href, shown.toHtmlEscaped()),
                             parent);
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextBrowserInteraction);
    label->setOpenExternalLinks(true);
    return label;
}

// Looks the key up in the current language through uiText; the key must be Latin-1.
QString text(const char* key) {
    return uiText(QString::fromLatin1(key));
}

}  // namespace

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    auto* icon = new QLabel(this);
    // The image is forced to exactly 64 by 64 pixels, whatever the resource's own aspect ratio.
    icon->setPixmap(QPixmap(QStringLiteral(":/icons/resources/icons/tarnwick.png"))
                        .scaled(64, 64, Qt::IgnoreAspectRatio, Qt::FastTransformation));
    icon->setStyleSheet(QStringLiteral(
        "QLabel {border-radius: 2px;background-color: white;padding: 5px 5px 5px 5px;}"));

    auto* about = new QVBoxLayout();
    about->addWidget(new QLabel(
        QStringLiteral("%1 %2").arg(QStringLiteral("Tarnwick FTP"), QStringLiteral("2.0.0.0")),
        this));
    about->addWidget(
        new QLabel(QStringLiteral("A desktop client for FTP and FTP over TLS."), this));
    const QString homepage = QString::fromLatin1(aboutLinks::kHomepage);
    const QString mail = QString::fromLatin1(aboutLinks::kSupportMail);
    about->addWidget(linkLabel(text("LB_Homepage"), homepage, homepage, this));
    about->addWidget(linkLabel(text("LB_Support"), QStringLiteral("mailto:") + mail, mail, this));
    about->addStretch();

    auto* top = new QHBoxLayout();
    top->addWidget(icon, 0, Qt::AlignTop);
    top->addLayout(about);
    top->addStretch();

    // Read once, so the date row and the version row come from the same value.
    const QDate built = buildDate();
    auto* buildBox = new QGroupBox(text("LB_BuildInfo"), this);
    auto* buildForm = new MyFormLayout(buildBox);
    buildForm->addRow(text("LB_BuildDate"),
                      new QLabel(built.toString(QStringLiteral("yyyy-MM-dd")), buildBox));
    buildForm->addRow(text("LB_BuildVersion"),
                      new QLabel(QStringLiteral("%1").arg(buildVersion(built)), buildBox));
    buildForm->addRow(text("LB_BuildTarget"), new QLabel(QSysInfo::buildAbi(), buildBox));

    auto* systemBox = new QGroupBox(text("LB_SystemInfo"), this);
    auto* systemForm = new MyFormLayout(systemBox);
    systemForm->addRow(text("LB_OperateSystem"),
                       new QLabel(QSysInfo::prettyProductName(), systemBox));
    systemForm->addRow(
        text("LB_KernelInfo"),
        new QLabel(QStringLiteral("%1 %2").arg(QSysInfo::kernelType(), QSysInfo::kernelVersion()),
                   systemBox));
    systemForm->addRow(text("LB_Platform"),
                       new QLabel(QSysInfo::currentCpuArchitecture(), systemBox));

    auto* reportButton = new QPushButton(text("LB_ReportBug"), this);
    auto* okButton = new QPushButton(text("BT_OK"), this);
    okButton->setDefault(true);
    connect(okButton, &QPushButton::clicked, this, &AboutDialog::OK);
    connect(reportButton, &QPushButton::clicked, this, &AboutDialog::ReportABug);
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(reportButton);
    buttons->addStretch();
    buttons->addWidget(okButton);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(buildBox);
    layout->addWidget(systemBox);
    layout->addLayout(buttons);
    // The dialog's size follows the layout's size hint and cannot be changed by the user; longer
    // translations make the box grow.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setWindowTitle(text("LB_About"));
}

// __DATE__ is fixed when this file is compiled, so the date is that of this file's build. If the
// text does not parse, the QDate returned is invalid.
QDate AboutDialog::buildDate() {
    // __DATE__ is "Mmm dd yyyy" with a blank-padded day; simplified() folds the padding.
    return QDate::fromString(QString::fromLatin1(__DATE__).simplified(),
                             QStringLiteral("MMM d yyyy"));
}

qint64 AboutDialog::buildVersion(const QDate& date) {
    // QDate::daysTo returns 0 when either date is invalid, so an unparsed build date shows version
    // 0.
    return QDate(2021, 1, 1).daysTo(date);
}

// Closes the dialog with the Accepted result.
void AboutDialog::OK() {
    accept();
}

void AboutDialog::ReportABug() {
    const QString page = QString::fromLatin1(aboutLinks::kIssuePage);
    // The answer may come later, from the event loop: the dialog may be closed by then.
    QPointer<AboutDialog> self(this);
    // QPointer becomes null once the dialog is destroyed. The callback therefore skips the message
    // instead of parenting it to a deleted widget, and it still names the page so the user can
    // open it by hand.
    platform::openInBrowser(QUrl(page), [self, page] {
        if (self)
            showErrorMessage(self, text("LB_NoBrowser").arg(page));
    });
}
