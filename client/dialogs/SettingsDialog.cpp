#include "dialogs/SettingsDialog.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "dialogs/AdvancedSettingWidget.h"
#include "dialogs/EditConnctionDialog.h"
#include "dialogs/FtpConfigWidget.h"
#include "dialogs/GeneralSettingWidget.h"
#include "shell/Controller.h"
#include "shell/MessageBoxes.h"
#include "shell/MyException.h"
#include "shell/Translator.h"

namespace {

QString text(const char* key) {
    return uiText(QString::fromLatin1(key));
}

}  // namespace

SettingsDialog::SettingsDialog(QWidget* parent, bool serversOnly)
    : QDialog(parent),
      _serversOnly(serversOnly),
      _tree(new QTreeWidget(this)),
      _pages(new QStackedWidget(this)),
      _deleteAction(new QAction(this)) {
    setWindowTitle(text(serversOnly ? "TI_ManageServers" : "TI_Settings"));
    _tree->setObjectName(QStringLiteral("tree"));
    _tree->setColumnCount(1);
    _tree->header()->hide();
    _tree->setFixedWidth(200);
    _tree->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(_tree, &QTreeWidget::itemClicked, this, &SettingsDialog::ftpConfigItemClicked);
    connect(_tree, &QTreeWidget::customContextMenuRequested, this,
            &SettingsDialog::customContextMenuRequested);
    _pages->setObjectName(QStringLiteral("SettingsStackedWidget"));
    // The frame colour follows the palette, so it stays visible on a dark desktop.
    _pages->setFrameShape(QFrame::StyledPanel);
    _deleteAction->setObjectName(QStringLiteral("deleteAction"));
    connect(_deleteAction, &QAction::triggered, this,
            &SettingsDialog::deleteFtpConfigActionTriggered);

    // On a small screen the tallest page scrolls instead of pushing Save off the screen.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("pagesScroll"));
    scroll->setWidget(_pages);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* row = new QHBoxLayout();
    row->addWidget(_tree, 1);
    row->addWidget(scroll, 3);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Save)->setText(text("BT_Save"));
    buttons->button(QDialogButtonBox::Cancel)->setText(text("BT_Cancel"));
    // Return saves in any button order of the platform (see makeOkCancelButtons).
    buttons->button(QDialogButtonBox::Save)->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &SettingsDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &SettingsDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addWidget(buttons);
}

void SettingsDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // A dialog hidden and shown again keeps what the user has typed so far.
    if (!_built) {
        _built = true;
        build();
    }
}

void SettingsDialog::build() {
    _loaded = Controller::instance()->loadSetting();

    auto* general = new QTreeWidgetItem(_tree, {text("LB_General")});
    auto* servers = new QTreeWidgetItem(_tree, {text("LB_FTPServers")});
    auto* advanced = new QTreeWidgetItem(_tree, {text("LB_Advanced")});
    general->setHidden(_serversOnly);
    advanced->setHidden(_serversOnly);
    const QIcon computer(QStringLiteral(":/icons/resources/icons/computer.png"));
    const QStringList names = _loaded.servers.keys();
    for (const QString& name : names) {
        auto* item = new QTreeWidgetItem(servers, {name});
        item->setIcon(0, computer);
    }
    _tree->expandAll();

    _generalPage = new GeneralSettingWidget(_pages);
    _generalPage->setObjectName(text("LB_General"));
    _generalPage->showSetting(_loaded);
    _pages->addWidget(_generalPage);
    _advancedPage = new AdvancedSettingWidget(_pages);
    _advancedPage->setObjectName(text("LB_Advanced"));
    _advancedPage->showSetting(_loaded);
    _pages->addWidget(_advancedPage);
    for (const QString& name : names) {
        auto* page = new FtpConfigWidget(_pages);
        page->setObjectName(name);
        page->showServerSetting(_loaded.servers.value(name), false);
        _serverPages.append(page);
        _pages->addWidget(page);
    }
    if (_serversOnly && !names.isEmpty()) {
        showPage(names.constFirst());
        _tree->setCurrentItem(servers->child(0));
    } else if (!_serversOnly) {
        _tree->setCurrentItem(general);
    }
    fitScreen();
}

void SettingsDialog::fitScreen() {
    // A scroll area asks for a few dozen lines at most; the dialog asks for the whole page as
    // long as the screen has room for it.
    auto* scroll = findChild<QScrollArea*>(QStringLiteral("pagesScroll"));
    const QSize pages = _pages->sizeHint();
    const QScreen* screen = parentWidget() ? parentWidget()->screen() : this->screen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1366, 768);
    // Room for the window frame the desktop adds around the dialog.
    constexpr int kFrameRoom = 60;
    if (scroll) {
        scroll->setMinimumWidth(pages.width() + scroll->verticalScrollBar()->sizeHint().width());
    }
    QSize wanted = sizeHint();
    if (scroll)
        wanted.rheight() += std::max(0, pages.height() - scroll->sizeHint().height());
    resize(wanted.boundedTo(available.size() - QSize(kFrameRoom, kFrameRoom)));
    QRect placed(QPoint(), size());
    placed.moveCenter(parentWidget() ? parentWidget()->window()->geometry().center()
                                     : available.center());
    // Centred on the window, yet wholly on the screen.
    placed.moveTop(std::clamp(placed.top(), available.top(),
                              std::max(available.top(), available.bottom() - placed.height())));
    placed.moveLeft(std::clamp(placed.left(), available.left(),
                               std::max(available.left(), available.right() - placed.width())));
    move(placed.topLeft());
}

QTreeWidgetItem* SettingsDialog::serversItem() const {
    return _tree->topLevelItemCount() > 1 ? _tree->topLevelItem(1) : nullptr;
}

void SettingsDialog::showPage(const QString& name) {
    for (int i = 0; i < _pages->count(); ++i) {
        if (_pages->widget(i)->objectName() == name) {
            _pages->setCurrentIndex(i);
            return;
        }
    }
}

void SettingsDialog::ftpConfigItemClicked(QTreeWidgetItem* item, int) {
    if (item)
        showPage(item->text(0));
}

void SettingsDialog::customContextMenuRequested(const QPoint& pos) {
    QTreeWidgetItem* item = _tree->itemAt(pos);
    if (!item || !item->parent() || item->parent()->text(0) != text("LB_FTPServers"))
        return;
    _tree->setCurrentItem(item);
    _deleteAction->setText(text("ME_Delete"));
    QMenu menu(this);
    menu.addAction(_deleteAction);
    menu.exec(_tree->viewport()->mapToGlobal(pos));
}

void SettingsDialog::deleteFtpConfigActionTriggered() {
    QTreeWidgetItem* item = _tree->currentItem();
    QTreeWidgetItem* servers = serversItem();
    if (!item || !servers || item->parent() != servers)
        return;
    const QString name = item->text(0);
    // The deletion is saved at once and Cancel does not bring it back.
    if (askQuestion(this, text("ME_Delete"), text("LB_DeleteServerConfirm").arg(name),
                    text("LB_DeleteCannotBeUndo"), 2) != QMessageBox::Yes)
        return;
    try {
        Controller::instance()->deleteServerSetting(name);
    } catch (const MyException& e) {
        showErrorMessage(this, e.errorText);
        return;
    }
    const int index = servers->indexOfChild(item);
    if (index >= 0 && index < _serverPages.size()) {
        FtpConfigWidget* page = _serverPages.takeAt(index);
        // A page left behind would look editable although nothing on it is saved any more.
        _pages->removeWidget(page);
        page->deleteLater();
    }
    // The deletion is saved already; without this, Save would count it as a change and
    // close every open connection for nothing.
    _loaded.servers.remove(name);
    delete item;
    if (QTreeWidgetItem* current = _tree->currentItem())
        showPage(current->text(0));
}

void SettingsDialog::accept() {
    Setting s;
    for (qsizetype i = 0; i < _serverPages.size(); ++i) {
        const ServerSetting r = _serverPages[i]->editedServerSetting();
        // A server that was not touched is saved as it was, even if it would not pass today's
        // rules; one the user changed must pass them.
        const bool untouched = r == _loaded.servers.value(r.name);
        if (!untouched)
            EditConnctionDialog::createDefaultDownloadFolder(r.downloadFolder);
        const QString error = untouched ? QString() : EditConnctionDialog::validationError(r, {});
        if (!error.isEmpty()) {
            _pages->setCurrentWidget(_serverPages[i]);
            if (QTreeWidgetItem* servers = serversItem())
                _tree->setCurrentItem(servers->child(static_cast<int>(i)));
            showErrorMessage(this, error);
            return;
        }
        s.servers.insert(r.name, r);
    }
    if (_generalPage)
        _generalPage->editedSetting(s);
    if (_advancedPage)
        _advancedPage->editedSetting(s);
    if (s == _loaded) {
        QDialog::reject();
        return;
    }
    try {
        Controller::instance()->saveSetting(s);
    } catch (const MyException& e) {
        showErrorMessage(this, text("LB_SaveSettingFailed") + QStringLiteral(": ") + e.errorText);
        return;
    }
    QDialog::accept();
    emit settingChanged(s);
}
