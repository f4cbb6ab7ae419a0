#include "shell/ConnectionFlow.h"

#include <QDialog>
#include <QWidget>

#include "dialogs/CertificateDialog.h"
#include "dialogs/InsecureConnectionDialog.h"
#include "explorers/ExplorerTab.h"
#include "shell/Controller.h"
#include "shell/EngineErrors.h"
#include "shell/MessageBoxes.h"
#include "shell/MyException.h"
#include "shell/TaskInfo.h"
#include "shell/Translator.h"

namespace {

void logoffQuietly(const QString& sessionName) {
    try {
        Controller::instance()->logoff(sessionName);
    } catch (const MyException&) {
        // Gone already: nothing is left to end.
    }
}

}  // namespace

ConnectionFlow::ConnectionFlow(QWidget* window) : QObject(window), _window(window) {
    setObjectName(QStringLiteral("connectionFlow"));
    connect(Controller::instance(), &Controller::logonEvent, this, &ConnectionFlow::logonEvent,
            Qt::QueuedConnection);
}

std::optional<ConnectionFlow::Consent> ConnectionFlow::consentToOpen(const ServerSetting& config) {
    if (config.sslMode != 0 || config.dontPromptInsecureConnection)
        return Consent{};
    return acceptPlainFtp(config, false);
}

void ConnectionFlow::connectTo(ExplorerTab* tab, const Consent& consent) {
    const quint64 tag = Controller::instance()->logon(
        tab->serverSetting().name, consent.trustOnceSha256, consent.allowPlainOnce);
    _pendingLogons.insert(tag, tab);
}

bool ConnectionFlow::isLoggingOn(const ExplorerTab* tab) const {
    if (_deciding.contains(tab))
        return true;
    for (const QPointer<ExplorerTab>& pending : _pendingLogons) {
        if (pending == tab)
            return true;
    }
    return false;
}

void ConnectionFlow::tabClosed(const ExplorerTab* tab) {
    for (QPointer<ExplorerTab>& pending : _pendingLogons) {
        if (pending == tab)
            pending = nullptr;
    }
    _deciding.remove(tab);
    _certificateAsked.remove(tab);
}

void ConnectionFlow::logonEvent(QString name, QString errMsg, quint64 tag) {
    const QPointer<ExplorerTab> tab = _pendingLogons.take(tag);
    if (!tab) {
        // The tab was closed while its logon ran: the session it got has no home.
        if (!name.isEmpty())
            logoffQuietly(name);
        return;
    }
    if (isTlsNotOffered(errMsg)) {
        // The server offered no TLS and nothing was sent yet: the same warning as for plain
        // FTP decides whether the password goes out in clear.
        _deciding.insert(tab);
        const std::optional<Consent> consent = acceptPlainFtp(tab->serverSetting(), true);
        answerRefusal(tab, consent);
        return;
    }
    if (const std::optional<CertificateProblem> problem =
            CertificateProblem::fromLogonError(errMsg)) {
        // The server's certificate was not trusted: the user decides, then the logon runs
        // again trusting it, or the tab closes.
        _deciding.insert(tab);
        const std::optional<QString> trustOnce =
            decideOnCertificate(*problem, tab->serverSetting().name);
        answerRefusal(
            tab, trustOnce ? std::optional<Consent>(Consent{*trustOnce, false}) : std::nullopt);
        return;
    }
    tab->setSessionName(name);
    if (errMsg.isEmpty()) {
        emit connected(tab, name);
    } else {
        emit failed(tab, errMsg);
    }
}

void ConnectionFlow::answerRefusal(ExplorerTab* tab, const std::optional<Consent>& consent) {
    // The dialog let other events in: the tab may have been closed meanwhile (tabClosed took
    // it out of _deciding) or even deleted.
    const QPointer<ExplorerTab> guard(_deciding.contains(tab) ? tab : nullptr);
    if (!guard) {
        _deciding.remove(tab);
        return;
    }
    if (consent) {
        _deciding.remove(tab);
        connectTo(tab, *consent);
        return;
    }
    // Still deciding while the window closes it: its placeholder session name belongs to no
    // session of its own, so nothing is logged off for it.
    emit failed(tab, QString());
    _deciding.remove(tab);
}

bool ConnectionFlow::certificateRefused(ExplorerTab* tab, const QString& errorText) {
    const std::optional<CertificateProblem> problem = CertificateProblem::fromLogonError(errorText);
    if (!problem)
        return false;
    // Every task of the tab may fail the same way at once: one question answers them all.
    if (_certificateAsked.contains(tab))
        return true;
    const QPointer<ExplorerTab> guard(tab);
    _certificateAsked.insert(tab);
    const std::optional<QString> trustOnce =
        decideOnCertificate(*problem, tab->serverSetting().name);
    // Closed meanwhile, the tab is out of the set already.
    const bool stillOpen = _certificateAsked.remove(tab) && guard;
    // The session cannot go on with the certificate it refused: trusting it means a new logon.
    // Declining leaves the tab as it is, showing what it showed.
    if (trustOnce && stillOpen) {
        if (!isLoggingOn(guard))
            logoffQuietly(guard->sessionName());
        emit loggingOnAgain(guard);
        if (guard)
            connectTo(guard, Consent{*trustOnce, false});
    }
    return true;
}

void ConnectionFlow::taskUpdate(ExplorerTab* tab, const TaskInfo& ti) {
    const std::optional<CertificateProblem> problem =
        ti.finished() ? CertificateProblem::fromLogonError(ti.error) : std::nullopt;
    if (!problem) {
        tab->taskUpdateEvent(ti);
        return;
    }
    // The task list shows the refusal in words; the dialog shows the certificate.
    TaskInfo shown = ti;
    shown.error = uiText(problem->kind == CertificateProblem::Kind::Changed
                             ? QStringLiteral("LB_CertChangedHeadline")
                             : QStringLiteral("LB_CertUntrustedHeadline"));
    tab->taskUpdateEvent(shown);
    certificateRefused(tab, ti.error);
}

std::optional<QString> ConnectionFlow::decideOnCertificate(const CertificateProblem& problem,
                                                           const QString& server) {
    CertificateDialog dialog(_window, problem);
    dialog.exec();
    switch (dialog.answer()) {
        case CertificateDialog::Answer::TrustAlways:
            try {
                Controller* controller = Controller::instance();
                Setting setting = controller->loadSetting();
                auto entry = setting.servers.find(server);
                if (entry != setting.servers.end())
                    entry->trustedCertSha256 = problem.sha256;
                controller->saveSetting(setting);
            } catch (const MyException& e) {
                showErrorMessage(_window, e.errorText);
                return std::nullopt;
            }
            return QString();
        case CertificateDialog::Answer::TrustOnce:
            return problem.sha256;
        case CertificateDialog::Answer::Cancel:
            break;
    }
    return std::nullopt;
}

std::optional<ConnectionFlow::Consent> ConnectionFlow::acceptPlainFtp(const ServerSetting& config,
                                                                      bool tlsRefused) {
    InsecureConnectionDialog warning(_window, config.remoteHost, config.remotePort, tlsRefused);
    warning.setObjectName(QStringLiteral("insecureConnectionDialog"));
    if (warning.exec() != QDialog::Accepted)
        return std::nullopt;
    if (!warning.allowAlways())
        return Consent{QString(), true};
    try {
        Controller* controller = Controller::instance();
        Setting setting = controller->loadSetting();
        auto entry = setting.servers.find(config.name);
        if (entry != setting.servers.end())
            entry->dontPromptInsecureConnection = true;
        controller->saveSetting(setting);
    } catch (const MyException& e) {
        showErrorMessage(_window, e.errorText);
        return std::nullopt;
    }
    return Consent{};
}
