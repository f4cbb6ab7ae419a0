#pragma once

#include <QWidget>

struct Setting;
class QSpinBox;

// The Advanced page of the settings dialog: the connection and read time-outs.
class AdvancedSettingWidget : public QWidget {
    Q_OBJECT

  public:
    explicit AdvancedSettingWidget(QWidget* parent = nullptr);

    void showSetting(const Setting& setting);
    void editedSetting(Setting& setting) const;

  private:
    QSpinBox* _connectTimeout;
    QSpinBox* _readTimeout;
};
