#include "explorers/MyTableView.h"

#include <QApplication>
#include <QHeaderView>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <algorithm>

MyTableViewModel::MyTableViewModel(QObject* parent) : QAbstractTableModel(parent) {}

int MyTableViewModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int MyTableViewModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_columns.size());
}

MyTableViewCellType MyTableViewModel::cellType(int row, int column) const {
    if (row >= 0 && row < rowCount() && column >= 0 && column < columnCount()) {
        const auto type = _rows[row][column].type;
        if (type != MyTableViewCellType::Unset)
            return type;
    }
    if (column >= 0 && column < columnCount() &&
        _columns[column].type != MyTableViewCellType::Unset)
        return _columns[column].type;
    return MyTableViewCellType::Text;
}

QVariant MyTableViewModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount())
        return {};
    const MyTableViewCell& cell = _rows[index.row()][index.column()];
    if (cell.value.isNull())
        return {};
    const MyTableViewCellType type = cellType(index.row(), index.column());
    switch (role) {
        case Qt::DisplayRole:
            if (type == MyTableViewCellType::Text || type == MyTableViewCellType::Progress)
                return cell.value;
            return {};
        case Qt::DecorationRole:
            if (type == MyTableViewCellType::Icon)
                return cell.value;
            if (type == MyTableViewCellType::IconIndex) {
                const int i = cell.value.toInt();
                if (i >= 0 && i < _icons.size())
                    return _icons[i];
            }
            return {};
        case Qt::ForegroundRole:
            if (type == MyTableViewCellType::Text && cell.foreground.isValid())
                return cell.foreground;
            return {};
        case Qt::UserRole:
            if (type == MyTableViewCellType::Progress && !cell.detail.isEmpty())
                return cell.detail;
            return {};
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        default:
            return {};
    }
}

QVariant MyTableViewModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole) {
        if (section < 0 || section >= columnCount())
            return {};
        return _columns[section].value;
    }
    return QAbstractTableModel::headerData(section, orientation, role);
}

Qt::ItemFlags MyTableViewModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags f = QAbstractTableModel::flags(index) | Qt::ItemIsDropEnabled;
    if (index.isValid())
        f |= Qt::ItemIsDragEnabled;
    return f;
}

Qt::DropActions MyTableViewModel::supportedDropActions() const {
    return Qt::CopyAction | Qt::MoveAction;
}

void MyTableViewModel::sort(int column, Qt::SortOrder order) {
    if (auto* view = qobject_cast<MyTableView*>(QObject::parent()))
        view->sortRows(column, order);
}

void MyTableViewModel::beginUpdate() {
    _batch = true;
}

void MyTableViewModel::endUpdate() {
    _batch = false;
    if (_dirtyTop > _dirtyBottom)
        return;
    const QModelIndex topLeft = index(_dirtyTop, _dirtyLeft);
    const QModelIndex bottomRight = index(_dirtyBottom, _dirtyRight);
    _dirtyTop = 0;
    _dirtyLeft = 0;
    _dirtyBottom = -1;
    _dirtyRight = -1;
    if (topLeft.isValid() && bottomRight.isValid())
        emit dataChanged(topLeft, bottomRight);
}

void MyTableViewModel::beginReset() {
    beginResetModel();
    _reset = true;
}

void MyTableViewModel::endReset() {
    _reset = false;
    _dirtyBottom = -1;
    _dirtyTop = 0;
    endResetModel();
}

void MyTableViewModel::cellChanged(int row, int column) {
    if (_reset)
        return;
    if (!_batch) {
        const QModelIndex i = index(row, column);
        emit dataChanged(i, i);
        return;
    }
    if (_dirtyTop > _dirtyBottom) {
        _dirtyTop = _dirtyBottom = row;
        _dirtyLeft = _dirtyRight = column;
        return;
    }
    _dirtyTop = std::min(_dirtyTop, row);
    _dirtyBottom = std::max(_dirtyBottom, row);
    _dirtyLeft = std::min(_dirtyLeft, column);
    _dirtyRight = std::max(_dirtyRight, column);
}

void MyTableViewModel::setRowCount(int n) {
    n = std::max(n, 0);
    const int old = rowCount();
    if (n == old)
        return;
    if (n > old) {
        if (!_reset)
            beginInsertRows({}, old, n - 1);
        _rows.resize(n, QList<MyTableViewCell>(_columns.size()));
        if (!_reset)
            endInsertRows();
        return;
    }
    if (!_reset)
        beginRemoveRows({}, n, old - 1);
    _rows.resize(n);
    // Pending changes below the new end are gone with their rows.
    _dirtyBottom = std::min(_dirtyBottom, n - 1);
    if (!_reset)
        endRemoveRows();
}

void MyTableViewModel::setColumnCount(int n) {
    n = std::max(n, 0);
    const int old = columnCount();
    if (n == old)
        return;
    if (n > old) {
        if (!_reset)
            beginInsertColumns({}, old, n - 1);
    } else if (!_reset) {
        beginRemoveColumns({}, n, old - 1);
    }
    _columns.resize(n);
    for (auto& row : _rows)
        row.resize(n);
    _dirtyRight = std::min(_dirtyRight, n - 1);
    if (_reset)
        return;
    if (n > old)
        endInsertColumns();
    else
        endRemoveColumns();
}

void MyTableViewModel::setColumnType(int column, MyTableViewCellType type) {
    if (column < 0 || column >= columnCount())
        return;
    _columns[column].type = type;
}

void MyTableViewModel::setHeaderLabels(const QStringList& labels) {
    const int n = std::min<int>(columnCount(), static_cast<int>(labels.size()));
    for (int i = 0; i < n; ++i)
        _columns[i].value = labels[i];
    if (n > 0 && !_reset)
        emit headerDataChanged(Qt::Horizontal, 0, n - 1);
}

MyTableViewCell* MyTableViewModel::cellAt(int row, int column) {
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
        return nullptr;
    return &_rows[row][column];
}

void MyTableViewModel::setItemValue(int row, int column, const QVariant& value) {
    if (MyTableViewCell* cell = cellAt(row, column)) {
        cell->value = value;
        cellChanged(row, column);
    }
}

void MyTableViewModel::setItemForeground(int row, int column, const QColor& colour) {
    if (MyTableViewCell* cell = cellAt(row, column)) {
        if (cell->foreground == colour)
            return;
        cell->foreground = colour;
        cellChanged(row, column);
    }
}

void MyTableViewModel::setItemDetail(int row, int column, const QString& detail) {
    if (MyTableViewCell* cell = cellAt(row, column)) {
        if (cell->detail == detail)
            return;
        cell->detail = detail;
        cellChanged(row, column);
    }
}

QVariant MyTableViewModel::itemValue(int row, int column) const {
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
        return {};
    return _rows[row][column].value;
}

void MyTableViewModel::removeRow(int row) {
    if (row < 0 || row >= rowCount())
        return;
    if (!_reset)
        beginRemoveRows({}, row, row);
    _rows.removeAt(row);
    // A pending change rectangle keeps its rows; rows that moved up are re-announced, which
    // is harmless, and the bottom never points past the end.
    _dirtyBottom = std::min(_dirtyBottom, rowCount() - 1);
    if (!_reset)
        endRemoveRows();
}

QString MyTableViewModel::copyAllText(const QString& separator) const {
    // Rows after the last one holding any value contribute nothing.
    int last = rowCount() - 1;
    auto empty = [](const QList<MyTableViewCell>& row) {
        return std::all_of(row.begin(), row.end(),
                           [](const MyTableViewCell& c) { return c.value.isNull(); });
    };
    while (last >= 0 && empty(_rows[last]))
        --last;
    QString text;
    for (int r = 0; r <= last; ++r) {
        for (int c = 0; c < columnCount(); ++c) {
            if (c > 0)
                text += separator;
            text += _rows[r][c].value.toString();
        }
        text += QLatin1Char('\n');
    }
    return text;
}

void MyTableViewProgressDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                        const QModelIndex& index) const {
    const auto* model = qobject_cast<const MyTableViewModel*>(index.model());
    const QVariant value = index.data(Qt::DisplayRole);
    if (!model || value.isNull() ||
        model->cellType(index.row(), index.column()) != MyTableViewCellType::Progress) {
        QItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionProgressBar bar;
    bar.initFrom(option.widget ? option.widget : QApplication::activeWindow());
    bar.rect = option.rect.adjusted(4, 4, -4, -4);
    bar.minimum = 0;
    bar.maximum = 100;
    bar.progress = std::clamp(value.toInt(), 0, 100);
    bar.text = QStringLiteral("%1%").arg(bar.progress);
    const QString detail = index.data(Qt::UserRole).toString();
    if (!detail.isEmpty())
        bar.text = detail + QStringLiteral("  ") + bar.text;
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignRight;
    painter->save();
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &bar, painter, option.widget);
    painter->restore();
}

MyTableView::MyTableView(QWidget* parent) : QTableView(parent), _model(new MyTableViewModel(this)) {
    setModel(_model);
    setItemDelegate(new MyTableViewProgressDelegate(this));
}

MyTableView::MyTableView(QWidget* parent, QAbstractItemModel* model)
    : QTableView(parent), _model(nullptr) {
    setModel(model);
    setItemDelegate(new MyTableViewProgressDelegate(this));
}

int MyTableView::selectedRow() const {
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void MyTableView::sortRows(int, Qt::SortOrder) {}
