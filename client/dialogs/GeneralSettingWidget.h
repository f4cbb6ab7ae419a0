#pragma once

#include <QWidget>

struct Setting;
class QComboBox;
class QLineEdit;

// The General page of the settings dialog: logging, language and file-size format.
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
};
