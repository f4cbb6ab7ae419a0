#pragma once

#include <QDialog>
#include <QList>

#include "shell/Setting.h"

class AdvancedSettingWidget;
class FtpConfigWidget;
class GeneralSettingWidget;
class QAction;
class QStackedWidget;
class QTreeWidget;
class QTreeWidgetItem;

// Every setting in one modal dialog: a tree of sections (General, FTP Servers with one entry
// per server, Advanced) beside the page of the chosen section. With serversOnly only the
// servers are offered. The settings are read when the dialog is shown and written by Save;
// deleting a server is saved at once.
class SettingsDialog : public QDialog {
    Q_OBJECT

  public:
    SettingsDialog(QWidget* parent, bool serversOnly);

  public slots:
    // Saves what changed and emits settingChanged; closes without saving when nothing did.
    void accept() override;
    void ftpConfigItemClicked(QTreeWidgetItem* item, int column);
    void customContextMenuRequested(const QPoint& pos);
    void deleteFtpConfigActionTriggered();

  signals:
    void settingChanged(const Setting& setting);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void build();
    // Sizes the dialog to its pages as far as the screen allows, centred on its parent.
    void fitScreen();
    QTreeWidgetItem* serversItem() const;
    void showPage(const QString& name);

    bool _serversOnly;
    bool _built = false;
    QTreeWidget* _tree;
    QStackedWidget* _pages;
    QAction* _deleteAction;
    GeneralSettingWidget* _generalPage = nullptr;
    AdvancedSettingWidget* _advancedPage = nullptr;
    QList<FtpConfigWidget*> _serverPages;
    Setting _loaded;
};
