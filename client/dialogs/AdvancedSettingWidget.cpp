/*
 * Builds a settings page with two spin boxes, for the connection and the read time-outs, and
 * copies them between the widgets and a Setting. showSetting fills the boxes and editedSetting
 * writes their values back. The constructor creates both boxes, and the two methods rely on that.
 */
#include "dialogs/AdvancedSettingWidget.h"

#include <QGroupBox>
#include <QLabel>
#include <QSpinBox>
#include <QVBoxLayout>

#include "dialogs/MyFormLayout.h"
#include "shell/Setting.h"
#include "shell/Translator.h"

AdvancedSettingWidget::AdvancedSettingWidget(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    auto* internet = new QGroupBox(uiText(QStringLiteral("LB_InternetSettings")), this);
    auto* form = new MyFormLayout(internet);
    // Each row is a spin box with a translated label as its buddy. The object name lets the box be
    // found by name, and the label's mnemonic moves focus to it.
    auto addRow = [&](const char* key, const char* objectName) {
        auto* spin = new QSpinBox(internet);
        spin->setObjectName(QString::fromLatin1(objectName));
        // setValue clamps values outside 0–99 coming from a Setting, so editedSetting then writes
        // back the clamped value.
        spin->setRange(0, 99);
        auto* label = new QLabel(uiText(QString::fromLatin1(key)), internet);
        label->setBuddy(spin);
        form->addRow(label, spin);
        return spin;
    };
    _connectTimeout = addRow("LB_ConTimeout", "connectTimeout");
    _readTimeout = addRow("LB_ReadTimeout", "readTimeout");
    layout->addWidget(internet);
    layout->addStretch();
}

void AdvancedSettingWidget::showSetting(const Setting& setting) {
    _connectTimeout->setValue(setting.connectTimeout);
    _readTimeout->setValue(setting.readTimeout);
}

void AdvancedSettingWidget::editedSetting(Setting& setting) const {
    setting.connectTimeout = _connectTimeout->value();
    setting.readTimeout = _readTimeout->value();
}
