#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <optional>

#include "shell/ServerSetting.h"

struct CertificateProblem;
struct TaskInfo;
class ExplorerTab;
class QWidget;

// The way from "open this server" to a logged-on tab, and the questions asked on it: the
// plain-FTP warning (before the logon, or when a server offers no TLS), a certificate the
// logon did not trust, and later certificate refusals in an open tab. The window owns the
// tabs and learns the outcome from the signals; the dialogs are parented on the window.
class ConnectionFlow : public QObject {
    Q_OBJECT

  public:
    // What the user allowed for one logon only. It goes to that logon and nowhere else: the
    // server entry, and so the settings file, never holds it.
    struct Consent {
        QString trustOnceSha256;  // a certificate fingerprint trusted this time
        bool allowPlainOnce = false;
    };

    explicit ConnectionFlow(QWidget* window);

    // The question before a new connection to config: the plain-FTP warning for an entry
    // without TLS whose user has not allowed it for good. Nothing when the user declined, or
    // when the answer "always" could not be saved.
    std::optional<Consent> consentToOpen(const ServerSetting& config);
    // Logs the tab on to its server entry; connected or failed tells the outcome.
    void connectTo(ExplorerTab* tab, const Consent& consent);
    // Whether the tab has no session of its own yet: its logon runs, or its answer waits for
    // the user. Its session name is then a placeholder that may even be another tab's name.
    bool isLoggingOn(const ExplorerTab* tab) const;
    // The window closed the tab: a session its logon still brings is logged off at once, and
    // an answer the user gives meanwhile leads nowhere.
    void tabClosed(const ExplorerTab* tab);
    // An error of an open tab's listing: true when it is a certificate refusal, for which the
    // certificate dialog comes (once per tab at a time) and trusting it logs the tab on again.
    bool certificateRefused(ExplorerTab* tab, const QString& errorText);
    // A task update of an open tab, handed on to it; a task that ended refused by the
    // certificate shows that in words, and brings the dialog as a listing would.
    void taskUpdate(ExplorerTab* tab, const TaskInfo& ti);

  public slots:
    // The answer to a logon of connectTo, tag as Controller::logon returned it.
    void logonEvent(QString name, QString errMsg, quint64 tag);

  signals:
    void connected(ExplorerTab* tab, QString sessionName);
    // errorText is empty when the user declined a question: no message is due then.
    void failed(ExplorerTab* tab, QString errorText);
    // The tab logs on anew (the user trusted the certificate it met); its old session is
    // logged off already.
    void loggingOnAgain(ExplorerTab* tab);

  private:
    // The certificate dialog for problem met on server; saves the new pin for "always".
    // Returns the fingerprint to trust for the next logon only (empty when it is pinned now),
    // or nothing when the user declined or the pin could not be saved.
    std::optional<QString> decideOnCertificate(const CertificateProblem& problem,
                                               const QString& server);
    // The plain-FTP warning; the consent for one logon, or nothing when the user declined.
    // "Always" is saved in the entry instead.
    std::optional<Consent> acceptPlainFtp(const ServerSetting& config, bool tlsRefused);
    // Asks the user about a logon's refusal (deciding holds the tab meanwhile) and logs on
    // again with the consent given, or fails the tab without a message.
    void answerRefusal(ExplorerTab* tab, const std::optional<Consent>& consent);

    QWidget* _window;
    // Tabs whose logon runs, by the tag of their request; a tab closed meanwhile leaves null.
    QHash<quint64, QPointer<ExplorerTab>> _pendingLogons;
    QSet<const ExplorerTab*> _deciding;          // tabs whose logon's answer waits for the user
    QSet<const ExplorerTab*> _certificateAsked;  // open tabs whose certificate dialog is up
};
