/*
 * Holds the listing as a vector of FileEntry and computes each cell from it when a view asks: the
 * icon from MyFileIconProvider, the type from translated texts, and the size for files only.
 * setEntries sorts a new vector before one model reset. sort builds a row permutation with
 * sortedRows and applies it in reorder, which moves the persistent indexes so selection and
 * current index follow their entries. retranslate refreshes the header and type texts and
 * announces only what they affect.
 */
#include "explorers/MyFileTableModel.h"

#include <algorithm>
#include <numeric>

#include "explorers/MyFileIconProvider.h"
#include "shell/Translator.h"

// Headers and type texts must exist before any view asks for them.
MyFileTableModel::MyFileTableModel(QObject* parent) : QAbstractTableModel(parent) {
    retranslate();
}

void MyFileTableModel::retranslate() {
    _headers[NameColumn] = uiText(QStringLiteral("COL_Name"));
    _headers[ModifiedColumn] = uiText(QStringLiteral("COL_DateModified"));
    _headers[TypeColumn] = uiText(QStringLiteral("COL_Type"));
    _headers[SizeColumn] = uiText(QStringLiteral("COL_Size"));
    _folderText = uiText(QStringLiteral("LB_Folder"));
    _fileText = uiText(QStringLiteral("LB_File"));
    // Only the type column shows translated text, so only its cells are announced. With no rows,
    // index(rowCount() - 1, ...) would be invalid, hence the check.
    emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
    if (!_entries.empty())
        emit dataChanged(index(0, TypeColumn), index(rowCount() - 1, TypeColumn),
                         {Qt::DisplayRole});
}

int MyFileTableModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_entries.size());
}

int MyFileTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant MyFileTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const FileEntry& e = _entries[static_cast<size_t>(index.row())];
    switch (role) {
        case Qt::DecorationRole:
            if (index.column() != IconColumn)
                return {};
            return e.isDir ? MyFileIconProvider::instance().folderIcon()
                           : MyFileIconProvider::instance().iconForFileName(e.name);
        case Qt::DisplayRole:
            switch (index.column()) {
                case NameColumn:
                    return e.name;
                case ModifiedColumn:
                    return e.modified;
                case TypeColumn:
                    return e.isDir ? _folderText : _fileText;
                case SizeColumn:
                    // A folder's size cell is empty rather than showing a size text.
                    return e.isDir ? QVariant() : QVariant(e.sizeText);
                default:
                    return {};
            }
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        default:
            return {};
    }
}

QVariant MyFileTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return section >= 0 && section < ColumnCount ? QVariant(_headers[section]) : QVariant();
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags MyFileTableModel::flags(const QModelIndex& index) const {
    // Every index accepts drops, including the invalid root (the space below the rows), but only
    // real rows can be dragged.
    Qt::ItemFlags f = QAbstractTableModel::flags(index) | Qt::ItemIsDropEnabled;
    if (index.isValid())
        f |= Qt::ItemIsDragEnabled;
    return f;
}

Qt::DropActions MyFileTableModel::supportedDropActions() const {
    return Qt::CopyAction | Qt::MoveAction;
}

std::vector<size_t> MyFileTableModel::sortedRows(const std::vector<FileEntry>& entries, int column,
                                                 Qt::SortOrder order) {
    std::vector<size_t> rows(entries.size());
    std::iota(rows.begin(), rows.end(), size_t{0});
    if (!sortable(column))
        return rows;
    // A ".." entry only keeps row 0 when it is the first one. It is left out of the sort range,
    // and its key stays empty.
    const size_t first = !entries.empty() && entries[0].name == QLatin1String("..") ? 1 : 0;
    // Case-folded keys once per entry: comparing them is a plain comparison, much cheaper than
    // folding both sides in every one of the n log n comparisons.
    std::vector<QString> keys(entries.size());
    // keys is indexed by original position, the same numbers the sort moves around in rows. Dates
    // are compared as case-folded text, so their order follows the text's form, not the time.
    for (size_t i = first; i < entries.size(); ++i)
        keys[i] = (column == ModifiedColumn ? entries[i].modified : entries[i].name).toCaseFolded();
    const bool ascending = order == Qt::AscendingOrder;
    const bool bySize = column == SizeColumn;
    std::sort(rows.begin() + static_cast<std::ptrdiff_t>(first), rows.end(),
              [&](size_t a, size_t b) {
                  const FileEntry& x = entries[a];
                  const FileEntry& y = entries[b];
                  // Folders come first in ascending orders and last in descending ones.
                  if (x.isDir != y.isDir)
                      return ascending ? x.isDir : y.isDir;
                  // Both sides are the same kind here, so folders skip the size test and fall
                  // through to the name key. Ascending, files of 10 and 200 bytes give 10 first,
                  // and folders "b" and "A" give "A" first. Files of equal size keep no set order
                  // among themselves, since std::sort is not stable.
                  if (bySize && !x.isDir)
                      return ascending ? x.size < y.size : x.size > y.size;
                  // Descending swaps the operands rather than negating the test, so equal keys
                  // still compare false both ways as std::sort requires.
                  return ascending ? keys[a] < keys[b] : keys[b] < keys[a];
              });
    return rows;
}

void MyFileTableModel::sortEntries(std::vector<FileEntry>& entries, int column,
                                   Qt::SortOrder order) {
    const std::vector<size_t> rows = sortedRows(entries, column, order);
    std::vector<FileEntry> sorted;
    sorted.reserve(entries.size());
    // Each entry is moved, not copied; the moved-from originals are dropped when entries takes
    // sorted.
    for (size_t row : rows)
        sorted.push_back(std::move(entries[row]));
    entries = std::move(sorted);
}

void MyFileTableModel::sort(int column, Qt::SortOrder order) {
    // The rows are always in the recorded order, so asking for it again changes nothing.
    if (!sortable(column) || (column == _sortColumn && order == _sortOrder))
        return;
    _sortColumn = column;
    _sortOrder = order;
    reorder(sortedRows(_entries, column, order));
}

void MyFileTableModel::setEntries(std::vector<FileEntry> entries) {
    // Sorting happens on the local copy before beginResetModel, so views never see the rows
    // unsorted.
    sortEntries(entries, _sortColumn, _sortOrder);
    beginResetModel();
    _entries = std::move(entries);
    endResetModel();
}

void MyFileTableModel::reorder(const std::vector<size_t>& order) {
    // VerticalSortHint tells views that only rows moved, so column layout can be kept.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<FileEntry> sorted;
    sorted.reserve(_entries.size());
    // newRow maps old row to new row. With order {2, 0, 1}, old row 2 becomes row 0, old row 0
    // becomes row 1 and old row 1 becomes row 2.
    std::vector<int> newRow(_entries.size());
    for (size_t i = 0; i < order.size(); ++i) {
        sorted.push_back(std::move(_entries[order[i]]));
        newRow[order[i]] = static_cast<int>(i);
    }
    _entries = std::move(sorted);
    // The persistent indexes (selection, current index) move to their entry's new row in the same
    // column. This must happen between the two layout signals.
    const QModelIndexList from = persistentIndexList();
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex& i : from)
        to.append(index(newRow[static_cast<size_t>(i.row())], i.column()));
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}
