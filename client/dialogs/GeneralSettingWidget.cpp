/*
 * Builds the general settings page, with groups for logging, language, file size display and
 * transfers, and copies a Setting into and out of it. showSetting fills the widgets from a
 * Setting. editedSetting writes them back into a caller's Setting and leaves its other fields as
 * they are. Most combo indices are stored directly as setting values; only the existing-file rule
 * maps through kRuleItems.
 */
#include "dialogs/GeneralSettingWidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <iterator>

#include "dialogs/MyFormLayout.h"
#include "shell/Setting.h"
#include "shell/Translator.h"

namespace {

QString text(const char* key) {
    return uiText(QString::fromLatin1(key));
}

// The choices of "When the target exists", in the order shown.
constexpr struct {
    // rule is what Setting stores and key is the shown text; the position in the array is the
    // combo index, and both showSetting and editedSetting translate through it.
    ExistingRule rule;
    const char* key;
} kRuleItems[] = {
    {ExistingRule::Ask, "CMB_RuleAsk"},
    {ExistingRule::Overwrite, "CMB_RuleOverwrite"},
    {ExistingRule::Resume, "CMB_RuleResume"},
    {ExistingRule::Rename, "CMB_RuleRename"},
    {ExistingRule::Skip, "CMB_RuleSkip"},
    {ExistingRule::OverwriteIfNewer, "CMB_RuleOverwriteIfNewer"},
    {ExistingRule::OverwriteIfSizeDiffers, "CMB_RuleOverwriteIfSizeDiffers"},
};

QLabel* buddyLabel(const char* key, QWidget* field, QWidget* parent) {
    auto* label = new QLabel(text(key), parent);
    label->setBuddy(field);
    return label;
}

}  // namespace

GeneralSettingWidget::GeneralSettingWidget(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);

    auto* logging = new QGroupBox(text("LB_Logging"), this);
    auto* loggingForm = new MyFormLayout(logging);
    _logMode = new QComboBox(logging);
    _logMode->setObjectName(QStringLiteral("logMode"));
    // The index order None, Error, Info, Debug is what logLevel stores.
    _logMode->addItems({QStringLiteral("None"), QStringLiteral("Error"), QStringLiteral("Info"),
                        QStringLiteral("Debug")});
    loggingForm->addRow(buddyLabel("LB_LogMode", _logMode, logging), _logMode);
    _logFolder = new QLineEdit(logging);
    _logFolder->setObjectName(QStringLiteral("logFolder"));
    // The folder field is disabled, so only the browse button changes it.
    _logFolder->setEnabled(false);
    auto* browse = new QPushButton(text("BT_Browser"), logging);
    connect(browse, &QPushButton::clicked, this, &GeneralSettingWidget::openBrowser);
    auto* folderRow = new QHBoxLayout();
    folderRow->addWidget(_logFolder, 1);
    folderRow->addWidget(browse);
    // The buddy is the browse button, because the disabled field cannot take focus.
    loggingForm->addRow(buddyLabel("LB_LogFolder", browse, logging), folderRow);
    layout->addWidget(logging);

    auto* language = new QGroupBox(text("LB_SelectLang"), this);
    auto* languageForm = new MyFormLayout(language);
    _language = new QComboBox(language);
    _language->setObjectName(QStringLiteral("language"));
    // Index 0 is stored as language 0; showSetting shows every nonzero language as index 1.
    _language->addItem(text("CMB_English"));
    _language->addItem(text("CMB_Chinese"));
    languageForm->addRow(buddyLabel("LB_Language", _language, language), _language);
    layout->addWidget(language);

    auto* files = new QGroupBox(text("LB_FileExplorer"), this);
    auto* filesForm = new MyFormLayout(files);
    _fileSizeFormat = new QComboBox(files);
    _fileSizeFormat->setObjectName(QStringLiteral("fileSizeFormat"));
    _fileSizeFormat->addItem(text("LB_SizeInBytes"));
    _fileSizeFormat->addItem(text("LB_SizeInUnit"));
    connect(_fileSizeFormat, &QComboBox::currentIndexChanged, this,
            &GeneralSettingWidget::fileSizeFormatChanged);
    filesForm->addRow(buddyLabel("LB_FileSizeFormat", _fileSizeFormat, files), _fileSizeFormat);
    _fileSizePrecision = new QComboBox(files);
    _fileSizePrecision->setObjectName(QStringLiteral("fileSizePrecision"));
    _fileSizePrecision->addItems(
        {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")});
    // Starts disabled; fileSizeFormatChanged enables it only for format index 1.
    _fileSizePrecision->setEnabled(false);
    connect(_fileSizePrecision, &QComboBox::currentIndexChanged, this,
            &GeneralSettingWidget::fileSizePrecisionChanged);
    filesForm->addRow(buddyLabel("LB_DecimalPlaces", _fileSizePrecision, files),
                      _fileSizePrecision);
    layout->addWidget(files);

    auto* transfers = new QGroupBox(text("LB_Transfers"), this);
    auto* transfersForm = new MyFormLayout(transfers);
    _existingFileRule = new QComboBox(transfers);
    _existingFileRule->setObjectName(QStringLiteral("existingFileRule"));
    for (const auto& item : kRuleItems)
        _existingFileRule->addItem(text(item.key));
    transfersForm->addRow(buddyLabel("LB_ExistingFileRule", _existingFileRule, transfers),
                          _existingFileRule);
    _verifyTransfers = new QCheckBox(text("LB_VerifyTransfers"), transfers);
    _verifyTransfers->setObjectName(QStringLiteral("verifyTransfers"));
    transfersForm->addRow(_verifyTransfers);
    layout->addWidget(transfers);

    layout->addStretch();
}

void GeneralSettingWidget::showSetting(const Setting& setting) {
    // Any nonzero value selects the second item; a stored 2, for example, shows as index 1.
    _language->setCurrentIndex(setting.language == 0 ? 0 : 1);
    _logMode->setCurrentIndex(setting.logLevel);
    _logFolder->setText(setting.logFolder);
    _fileSizeFormat->setCurrentIndex(setting.fileSizeFormat);
    // Called directly because currentIndexChanged fires only on a change, and the precision box's
    // enabled state must match the shown format either way.
    fileSizeFormatChanged(_fileSizeFormat->currentIndex());
    _fileSizePrecision->setCurrentIndex(setting.fileSizePrecision);
    // A linear search for the stored rule; if none matches, the combo keeps its current index.
    for (int i = 0; i < static_cast<int>(std::size(kRuleItems)); ++i) {
        if (kRuleItems[i].rule == setting.existingFileRule)
            _existingFileRule->setCurrentIndex(i);
    }
    _verifyTransfers->setChecked(setting.verifyTransfers);
}

void GeneralSettingWidget::editedSetting(Setting& setting) const {
    setting.language = _language->currentIndex();
    setting.logLevel = _logMode->currentIndex();
    setting.logFolder = _logFolder->text();
    setting.fileSizeFormat = _fileSizeFormat->currentIndex();
    setting.fileSizePrecision = _fileSizePrecision->currentIndex();
    const int rule = _existingFileRule->currentIndex();
    // Guards against -1 from an empty combo, leaving the existing rule in place.
    if (rule >= 0 && rule < static_cast<int>(std::size(kRuleItems)))
        setting.existingFileRule = kRuleItems[rule].rule;
    setting.verifyTransfers = _verifyTransfers->isChecked();
}

// Unlike the download folder browser, this one does not start in the current folder; only the
// first selected path is used.
void GeneralSettingWidget::openBrowser() {
    QFileDialog dialog(this);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        _logFolder->setText(dialog.selectedFiles().constFirst());
}

// Decimal places apply only to the size-in-units format at index 1.
void GeneralSettingWidget::fileSizeFormatChanged(int index) {
    _fileSizePrecision->setEnabled(index == 1);
}

// Does nothing; the precision is read in editedSetting.
void GeneralSettingWidget::fileSizePrecisionChanged(int) {}
