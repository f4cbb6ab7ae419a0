#include "explorers/ExplorerTab.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "shell/Controller.h"
#include "shell/TaskInfo.h"

ExplorerTab::ExplorerTab(const ServerSetting& server, const QString& sessionName, QWidget* parent)
    : QWidget(parent), _server(server), _sessionName(sessionName), _log(new QPlainTextEdit(this)) {
    _log->setReadOnly(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(_log);
}

void ExplorerTab::logEvent(const QString& msg) {
    // Each batch ends with a line feed, which appendPlainText would double.
    QString text = msg;
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    _log->appendPlainText(text);
}

void ExplorerTab::taskUpdateEvent(const TaskInfo&) {}

void ExplorerTab::refresh() {
    emit refreshingDir(_sessionName);
    Controller::instance()->listDir(_sessionName, _currentPath);
}

void ExplorerTab::showListing(const QString& curPath, const QString&) {
    _currentPath = curPath;
}

void ExplorerTab::showLoading() {}

void ExplorerTab::hideLoading() {}

void ExplorerTab::uploadFile() {}

void ExplorerTab::uploadDir() {}

void ExplorerTab::download() {}
