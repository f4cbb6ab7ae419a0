#pragma once

#include <QFormLayout>

// The form layout of every settings form.
class MyFormLayout : public QFormLayout {
    Q_OBJECT

  public:
    explicit MyFormLayout(QWidget* parent = nullptr);
};
