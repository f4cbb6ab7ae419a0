#pragma once

#include <QWidget>

struct Setting;
class QCheckBox;
class QComboBox;
class QLineEdit;

// The General page of the settings dialog: logging, language, file-size format and what
// transfers do (the rule for targets that exist, verification).
class GeneralSettingWidget : public QWidget {
    Q_OBJECT

  public:
    explicit GeneralSettingWidget(QWidget* parent = nullptr);

    void showSetting(const Setting& setting);
    // Copies the page's fields into setting.
    void editedSetting(Setting& setting) const;

  public slots:
    void openBrowser();
    void fileSizeFormatChanged(int index);
    void fileSizePrecisionChanged(int index);

  private:
    QComboBox* _logMode;
    QLineEdit* _logFolder;
    QComboBox* _language;
    QComboBox* _fileSizeFormat;
    QComboBox* _fileSizePrecision;
    QComboBox* _existingFileRule;  // items in the order of kRuleItems
    QCheckBox* _verifyTransfers;
};
