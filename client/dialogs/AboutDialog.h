#pragma once

#include <QDate>
#include <QDialog>

// The about box: name and version, project links, build and system information.
class AboutDialog : public QDialog {
    Q_OBJECT

  public:
    explicit AboutDialog(QWidget* parent = nullptr);

    // The date this file was compiled.
    static QDate buildDate();
    // Whole days from 1 January 2021 to date: the build version shown in the box.
    static qint64 buildVersion(const QDate& date);

  private slots:
    void OK();
    void ReportABug();
};
