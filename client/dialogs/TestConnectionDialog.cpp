/*
 * Runs a connection test for one server entry and shows its progress step by step. The constructor
 * builds the step list, the result labels, the details pane and the buttons. startTest() then
 * hands the entry as JSON to the controller on a pool thread, and the worker's step reports and
 * final result travel through a Relay back to the GUI thread as stepReported() and ended() calls.
 * A spinner animates the rows whose state is Started. Cancel, Close or destroying the dialog while
 * _running asks the controller to cancel the test by its id.
 */
#include "dialogs/TestConnectionDialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QMovie>
#include <QPainter>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QThreadPool>
#include <QTreeWidget>
#include <QUuid>
#include <QVBoxLayout>
#include <functional>
#include <iterator>

#include "shell/Controller.h"
#include "shell/Explanations.h"
#include "shell/Translator.h"

namespace {

using Step = TestStepReport::Step;
using State = TestStepReport::State;

// The rows of the step list, in the order the steps run.
const struct {
    Step step;
    const char* key;
} kSteps[] = {
    {Step::Resolve, "LB_TestStepResolve"},   {Step::Connect, "LB_TestStepConnect"},
    {Step::Greeting, "LB_TestStepGreeting"}, {Step::Tls, "LB_TestStepTls"},
    {Step::Logon, "LB_TestStepLogon"},       {Step::Features, "LB_TestStepFeatures"},
    {Step::ListRoot, "LB_TestStepListRoot"}, {Step::DataConnection, "LB_TestStepDataConnection"},
};

enum Column { StepColumn, ResultColumn, TimeColumn, ColumnCount };

QString text(const char* key) {
    return uiText(QString::fromLatin1(key));
}

// Whether the step of item started and has not ended yet.
bool stepRunning(const QTreeWidgetItem* item) {
    // stepReported() stores each row's last State as an int under Qt::UserRole; rows that never
    // reported hold no value and count as not running.
    const QVariant state = item->data(StepColumn, Qt::UserRole);
    return state.isValid() && state.toInt() == static_cast<int>(State::Started);
}

// A step that has not run yet keeps the place of its icon, so that the names line up.
QIcon blankIcon() {
    // The same 16 by 16 size as the spinner frames and the skipped mark.
    QPixmap blank(16, 16);
    blank.fill(Qt::transparent);
    return QIcon(blank);
}

// A skipped step: two chevrons in a middle grey, which reads on light and dark palettes alike
// (the style's media icon is drawn dark and vanishes on a dark one).
QIcon skippedIcon() {
    QPixmap mark(16, 16);
    mark.fill(Qt::transparent);
    QPainter painter(&mark);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x8a, 0x8a, 0x8a), 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // Two chevrons, at x = 3 and x = 8, each running from (x, 4) over (x + 4, 8) to (x, 12); the
    // second spans x 8 to 12, inside the 16-pixel width.
    for (const qreal x : {3.0, 8.0}) {
        const QPointF chevron[] = {{x, 4.0}, {x + 4.0, 8.0}, {x, 12.0}};
        painter.drawPolyline(chevron, 3);
    }
    return QIcon(mark);
}

// A linear search through the step table. An unknown step gives -1, for which topLevelItem returns
// null, so stepReported ignores the report.
int rowOf(Step step) {
    for (int i = 0; i < static_cast<int>(std::size(kSteps)); ++i) {
        if (kSteps[i].step == step)
            return i;
    }
    return -1;
}

// Below one second the time is shown in milliseconds, otherwise in seconds with one decimal in the
// user's locale: 850 gives the LB_TestMs text with 850, and 1234 gives 1.2, or 1,2 in a locale
// with a decimal comma.
QString elapsedText(int64_t ms) {
    if (ms < 1000)
        return text("LB_TestMs").arg(ms);
    return text("LB_TestSeconds").arg(QLocale().toString(static_cast<double>(ms) / 1000.0, 'f', 1));
}

}  // namespace

// Carries the worker's reports to the GUI thread, where it lives. The worker holds it as long
// as the test runs, so a dialog closed meanwhile leaves the reports nowhere to go.
class TestConnectionDialog::Relay : public QObject {
  public:
    // Created on the GUI thread in startTest, so queued calls run there.
    explicit Relay(TestConnectionDialog* dialog) : _dialog(dialog) {}

    // Any thread.
    void post(std::function<void(TestConnectionDialog*)> call) {
        // Queued to the relay's own thread, so the QPointer check happens on the thread where the
        // dialog is destroyed, and a call posted after the dialog is gone is dropped.
        QMetaObject::invokeMethod(
            this,
            [this, call = std::move(call)] {
                if (_dialog)
                    call(_dialog);
            },
            Qt::QueuedConnection);
    }

  private:
    // Qt clears this when the dialog is destroyed.
    QPointer<TestConnectionDialog> _dialog;  // GUI thread only
};

TestConnectionDialog::TestConnectionDialog(const ServerSetting& entry, QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("testConnectionDialog"));
    setWindowTitle(text("TI_TestConnection"));
    auto* layout = new QVBoxLayout(this);

    // Kept so that ended() can rebuild the heading with the same host:port.
    const QString address = QStringLiteral("%1:%2").arg(entry.remoteHost).arg(entry.remotePort);
    _address = address;
    _heading = new QLabel(text("LB_TestTesting").arg(address), this);
    _heading->setObjectName(QStringLiteral("heading"));
    _heading->setTextFormat(Qt::PlainText);
    layout->addWidget(_heading);

    _steps = new QTreeWidget(this);
    _steps->setObjectName(QStringLiteral("steps"));
    _steps->setRootIsDecorated(false);
    _steps->setSelectionMode(QAbstractItemView::NoSelection);
    _steps->setFocusPolicy(Qt::NoFocus);
    _steps->setHeaderLabels({text("COL_TestStep"), text("COL_TestResult"), text("COL_TestTime")});
    // One row per kSteps entry, in the same order, so rowOf() gives a step's row index.
    for (const auto& row : kSteps) {
        auto* item = new QTreeWidgetItem(_steps);
        item->setIcon(StepColumn, blankIcon());
        item->setText(StepColumn, text(row.key));
        item->setTextAlignment(TimeColumn, Qt::AlignRight | Qt::AlignVCenter);
    }
    _steps->header()->setStretchLastSection(false);
    _steps->header()->setSectionResizeMode(StepColumn, QHeaderView::ResizeToContents);
    _steps->header()->setSectionResizeMode(ResultColumn, QHeaderView::Stretch);
    _steps->header()->setSectionResizeMode(TimeColumn, QHeaderView::ResizeToContents);
    // Every row in view without scrolling.
    const int rowHeight = _steps->sizeHintForRow(0) > 0 ? _steps->sizeHintForRow(0) : 24;
    // rowHeight falls back to 24 pixels when the row hint is not positive. With the 8 steps and
    // 24-pixel rows this asks for 9 × 24 = 216 pixels plus the header.
    _steps->setMinimumHeight(rowHeight * (static_cast<int>(std::size(kSteps)) + 1) +
                             _steps->header()->sizeHint().height());
    _steps->setMinimumWidth(560);
    layout->addWidget(_steps);

    _resultTitle = new QLabel(this);
    _resultTitle->setObjectName(QStringLiteral("resultTitle"));
    _resultTitle->setTextFormat(Qt::PlainText);
    QFont bold = _resultTitle->font();
    bold.setBold(true);
    _resultTitle->setFont(bold);
    _resultTitle->hide();
    layout->addWidget(_resultTitle);
    // Plain text: it quotes what the server and the form hold.
    _result = new QLabel(this);
    _result->setObjectName(QStringLiteral("result"));
    _result->setTextFormat(Qt::PlainText);
    _result->setWordWrap(true);
    _result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _result->hide();
    layout->addWidget(_result);

    _details = new QPlainTextEdit(this);
    _details->setObjectName(QStringLiteral("details"));
    _details->setReadOnly(true);
    _details->setLineWrapMode(QPlainTextEdit::NoWrap);
    _details->hide();
    layout->addWidget(_details);

    // Beside the box, not in it: a button box shows every button it lays out.
    _detailsButton = new QPushButton(text("BT_ShowDetails"), this);
    _detailsButton->setObjectName(QStringLiteral("detailsButton"));
    // Not auto-default, so giving it focus does not make Return press it.
    _detailsButton->setAutoDefault(false);
    _detailsButton->hide();
    auto* buttons = new QDialogButtonBox(this);
    connect(_detailsButton, &QPushButton::clicked, this,
            [this] { setDetailsShown(!_details->isVisible()); });
    // The action role keeps Cancel from ending the dialog: it only stops the test, while Close, in
    // the reject role, closes the dialog.
    _cancel = buttons->addButton(text("BT_Cancel"), QDialogButtonBox::ActionRole);
    _cancel->setObjectName(QStringLiteral("cancel"));
    connect(_cancel, &QPushButton::clicked, this, &TestConnectionDialog::cancelTest);
    _close = buttons->addButton(text("LB_Close"), QDialogButtonBox::RejectRole);
    _close->setObjectName(QStringLiteral("close"));
    // Close, Escape and the title bar's close button all reach reject(), which also cancels a
    // running test.
    connect(buttons, &QDialogButtonBox::rejected, this, &TestConnectionDialog::reject);
    auto* buttonRow = new QHBoxLayout();
    buttonRow->addWidget(_detailsButton);
    buttonRow->addWidget(buttons, 1);
    layout->addLayout(buttonRow);

    _spinner =
        new QMovie(QStringLiteral(":/icons/resources/icons/loading.gif"), QByteArray(), this);
    _spinner->setScaledSize(QSize(16, 16));
    // Only rows whose state is Started get the new frame; finished rows keep their result icon.
    connect(_spinner, &QMovie::frameChanged, this, [this] {
        const QIcon frame(_spinner->currentPixmap());
        for (int i = 0; i < _steps->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = _steps->topLevelItem(i);
            if (stepRunning(item))
                item->setIcon(StepColumn, frame);
        }
    });

    // Called last, once every widget the reports update exists.
    startTest(entry);
}

TestConnectionDialog::~TestConnectionDialog() {
    // The worker ends soon after; its reports find no dialog.
    if (_running)
        Controller::instance()->cancelTest(_testId);
}

// Serialises every field of the entry, passwords included, as compact JSON under the keys passed
// to testConnection; the proxy type goes through normalizedProxyType first.
QByteArray TestConnectionDialog::entryJson(const ServerSetting& entry) {
    QJsonObject object;
    object.insert(QStringLiteral("Name"), entry.name);
    object.insert(QStringLiteral("Username"), entry.user);
    object.insert(QStringLiteral("Password"), entry.password);
    object.insert(QStringLiteral("RemoteHost"), entry.remoteHost);
    object.insert(QStringLiteral("RemotePort"), entry.remotePort);
    object.insert(QStringLiteral("SSLMode"), entry.sslMode);
    object.insert(QStringLiteral("DownloadFolder"), entry.downloadFolder);
    object.insert(QStringLiteral("ActiveMode"), entry.activeMode);
    object.insert(QStringLiteral("PreserveFileTime"), entry.preserveFileTime);
    object.insert(QStringLiteral("MaxConnCnt"), entry.maxConnCnt);
    object.insert(QStringLiteral("KeepAlive"), entry.keepAlive);
    object.insert(QStringLiteral("UseProxy"), entry.useProxy);
    object.insert(QStringLiteral("ProxyHost"), entry.proxyHost);
    object.insert(QStringLiteral("ProxyPort"), entry.proxyPort);
    object.insert(QStringLiteral("ProxyUser"), entry.proxyUser);
    object.insert(QStringLiteral("ProxyPassword"), entry.proxyPassword);
    object.insert(QStringLiteral("ProxyType"), normalizedProxyType(entry.proxyType));
    object.insert(QStringLiteral("DontPromptInsecureConnection"),
                  entry.dontPromptInsecureConnection);
    object.insert(QStringLiteral("TrustedCertSha256"), entry.trustedCertSha256);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void TestConnectionDialog::startTest(const ServerSetting& entry) {
    // A fresh id for each test lets cancelTest() name this run to the controller.
    _testId = QUuid::createUuid().toString(QUuid::WithoutBraces);
    _running = true;
    Controller* controller = Controller::instance();
    // Deleted on the GUI thread, whichever side lets it go last.
    _relay = std::shared_ptr<Relay>(new Relay(this), [](Relay* relay) { relay->deleteLater(); });
    // The worker holds its own copies of the controller pointer, the relay, the id and the JSON,
    // so it touches no dialog member while it runs.
    QThreadPool::globalInstance()->start([controller, relay = _relay, testId = _testId,
                                          json = entryJson(entry)] {
        // Passed by pointer for testConnection to fill; ended() also handles it being empty.
        std::optional<FailureCause> cause;
        const QString error = controller->testConnection(
            testId, json,
            [relay](const TestStepReport& report) {
                relay->post(
                    [report](TestConnectionDialog* dialog) { dialog->stepReported(report); });
            },
            &cause);
        // Posted after testConnection returns, so on the GUI thread it is queued behind every step
        // report of this run.
        relay->post([error, cause](TestConnectionDialog* dialog) { dialog->ended(error, cause); });
    });
}

void TestConnectionDialog::stepReported(const TestStepReport& report) {
    QTreeWidgetItem* item = _steps->topLevelItem(rowOf(report.step));
    if (!item)
        return;
    // Stored before the icon is chosen, so the spinner and ended() see the row's latest state.
    item->setData(StepColumn, Qt::UserRole, static_cast<int>(report.state));
    QStyle* style = this->style();
    switch (report.state) {
        case State::Started:
            item->setIcon(StepColumn, QIcon(_spinner->currentPixmap()));
            item->setText(ResultColumn, text("LB_TestRunning"));
            break;
        case State::Passed:
            // Any passed step marks the run as having tried something; ended() uses this to tell
            // success from a test that ran nothing.
            _stepPassed = true;
            item->setIcon(StepColumn, style->standardIcon(QStyle::SP_DialogApplyButton));
            item->setText(ResultColumn, report.text);
            break;
        case State::Failed:
            item->setIcon(StepColumn, style->standardIcon(QStyle::SP_MessageBoxCritical));
            // A cause with an explanation shows its short title, and the raw engine text stays in
            // the tooltip.
            item->setText(ResultColumn, report.cause && explains(*report.cause)
                                            ? explain(*report.cause).title
                                            : report.text);
            item->setToolTip(ResultColumn, report.text);
            break;
        case State::Skipped:
            item->setIcon(StepColumn, skippedIcon());
            item->setText(ResultColumn,
                          report.text.isEmpty()
                              ? text("LB_TestSkipped")
                              : text("LB_TestSkipped") + QStringLiteral(": ") + report.text);
            break;
    }
    // Skipped rows leave the time empty; every other state, Started included, shows elapsedMs.
    item->setText(TimeColumn,
                  report.state == State::Skipped ? QString() : elapsedText(report.elapsedMs));
    if (report.state == State::Started) {
        _spinner->start();
    } else if (_spinner->state() == QMovie::Running) {
        // The spinner stops only once no row is still Started.
        bool anyRunning = false;
        for (int i = 0; i < _steps->topLevelItemCount(); ++i)
            anyRunning |= stepRunning(_steps->topLevelItem(i));
        if (!anyRunning)
            _spinner->stop();
    }
}

void TestConnectionDialog::ended(const QString& error, const std::optional<FailureCause>& cause) {
    _running = false;
    // Dropping the dialog's share leaves any copy the worker still holds to delete the relay
    // later, on the GUI thread.
    _relay.reset();
    _heading->setText(text("LB_TestTested").arg(_address));
    _spinner->stop();
    _cancel->setEnabled(false);
    // A step that never reported its end stopped with the test.
    for (int i = 0; i < _steps->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = _steps->topLevelItem(i);
        if (stepRunning(item)) {
            item->setIcon(StepColumn, style()->standardIcon(QStyle::SP_MessageBoxCritical));
            item->setText(ResultColumn, QString());
        }
    }
    _resultTitle->show();
    _result->show();
    // The order of the cases matters. An empty error with a passed step is success, and an empty
    // error otherwise means nothing was tried. A non-empty error counts as a cancellation when the
    // user cancelled or the cause says so; after that comes an explained cause, and last the raw
    // error.
    if (error.isEmpty() && _stepPassed) {
        _resultTitle->setText(text("LB_TestPassedAll"));
        _result->hide();
    } else if (error.isEmpty()) {
        // Nothing was tried (an engine without connection tests): no success to report.
        _resultTitle->setText(text("TI_CauseOther"));
        _result->setText(text("LB_CauseOther"));
    } else if (_cancelled || (cause && cause->category == FailureCause::Category::Cancelled)) {
        _resultTitle->setText(text("LB_TestCancelled"));
        _result->hide();
    } else if (cause && explains(*cause)) {
        const Explanation explanation = explain(*cause);
        _resultTitle->setText(explanation.title);
        // The explanation's text and its suggested fix go on two lines; the raw error and the
        // cause go to the hidden details pane.
        _result->setText(explanation.text + QLatin1Char('\n') + explanation.fix);
        _details->setPlainText(failureDetails(error, *cause));
        _detailsButton->show();
    } else {
        _resultTitle->setText(text("TI_CauseOther"));
        _result->setText(error);
        // Without a transcript, the details button stays hidden.
        if (cause && !cause->transcript.isEmpty()) {
            _details->setPlainText(failureDetails(error, *cause));
            _detailsButton->show();
        }
    }
    // Return now closes the finished dialog.
    _close->setDefault(true);
    _close->setFocus();
    emit testEnded();
}

void TestConnectionDialog::setDetailsShown(bool shown) {
    _details->setVisible(shown);
    // The button text names what the next click will do.
    _detailsButton->setText(text(shown ? "BT_HideDetails" : "BT_ShowDetails"));
}

void TestConnectionDialog::cancelTest() {
    // Only a running test can be cancelled; after ended(), Cancel is disabled as well.
    if (!_running)
        return;
    // Remembered so that ended() reports a cancellation even when the cause does not say
    // Cancelled.
    _cancelled = true;
    _cancel->setEnabled(false);
    Controller::instance()->cancelTest(_testId);
}

void TestConnectionDialog::reject() {
    // Cancels first, so closing the dialog mid-test also stops the worker.
    cancelTest();
    QDialog::reject();
}
