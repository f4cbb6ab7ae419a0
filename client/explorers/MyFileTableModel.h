#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <vector>

#include "explorers/FileEntry.h"

class MyFileTable;

// The rows of a MyFileTable: one FileEntry per row in a plain vector; the cells (icon, name,
// date modified, type, size) are computed from the entry when the view asks. A new listing is
// one model reset; a sort is one layout change that carries the persistent indexes along.
// GUI thread only.
class MyFileTableModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum Column { IconColumn, NameColumn, ModifiedColumn, TypeColumn, SizeColumn, ColumnCount };

    explicit MyFileTableModel(MyFileTable* table);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    Qt::DropActions supportedDropActions() const override;
    // Every drop is offered to the table, which takes local file URLs only.
    bool canDropMimeData(const QMimeData*, Qt::DropAction, int, int,
                         const QModelIndex&) const override {
        return true;
    }
    // Asks the table to sort (MyFileTable::sortRows).
    void sort(int column, Qt::SortOrder order) override;

    const std::vector<FileEntry>& entries() const { return _entries; }
    // Replaces every row.
    void setEntries(std::vector<FileEntry> entries);
    // Puts row order[i] at row i; order is a permutation of the rows.
    void reorder(const std::vector<size_t>& order);
    // Takes the header and type texts of the language now chosen.
    void retranslate();

  private:
    MyFileTable* _table;
    std::vector<FileEntry> _entries;
    QString _headers[ColumnCount];
    QString _folderText;
    QString _fileText;
};
