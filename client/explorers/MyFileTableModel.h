#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <vector>

#include "explorers/FileEntry.h"

// The rows of a MyFileTable: one FileEntry per row in a plain vector, kept in the order of the
// sort column and order the model holds (folders first in ascending orders and last in
// descending ones, the parent entry always on top, text compared without case). The cells
// (icon, name, date modified, type, size) are computed from the entry when the view asks. A
// new listing is one model reset; a sort is one layout change that carries the persistent
// indexes along. GUI thread only.
class MyFileTableModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    enum Column { IconColumn, NameColumn, ModifiedColumn, TypeColumn, SizeColumn, ColumnCount };

    explicit MyFileTableModel(QObject* parent = nullptr);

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
    // Sorts the rows by column and keeps that order for later listings. The icon column has
    // no order: asked for it, the model keeps its rows and its sort column and order. Asked
    // for the order it already has, nothing happens.
    void sort(int column, Qt::SortOrder order) override;
    int sortColumn() const { return _sortColumn; }
    Qt::SortOrder sortOrder() const { return _sortOrder; }
    // Whether sort accepts column.
    static bool sortable(int column) { return column > IconColumn && column < ColumnCount; }

    const std::vector<FileEntry>& entries() const { return _entries; }
    // Replaces every row; the new rows are sorted by the sort column and order.
    void setEntries(std::vector<FileEntry> entries);
    // Takes the header and type texts of the language now chosen.
    void retranslate();

    // The order of entries sorted by column (row numbers, new first); a column without an
    // order keeps it; the parent entry stays first.
    static std::vector<size_t> sortedRows(const std::vector<FileEntry>& entries, int column,
                                          Qt::SortOrder order);
    // Sorts entries in place as sortedRows orders them.
    static void sortEntries(std::vector<FileEntry>& entries, int column, Qt::SortOrder order);

  private:
    // Puts row order[i] at row i; order is a permutation of the rows.
    void reorder(const std::vector<size_t>& order);

    std::vector<FileEntry> _entries;
    int _sortColumn = NameColumn;
    Qt::SortOrder _sortOrder = Qt::AscendingOrder;
    QString _headers[ColumnCount];
    QString _folderText;
    QString _fileText;
};
