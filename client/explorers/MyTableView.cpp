/*
 * Provides a general table and its painting. MyTableViewModel keeps each row as a list of cells
 * holding a value, a colour and a detail text. A cell's kind comes from the cell, else its column,
 * else Text. Changes are announced per cell, merged into one rectangle between beginUpdate and
 * endUpdate, or left to the reset between beginReset and endReset. MyTableViewProgressDelegate
 * draws Progress cells as a style progress bar with the detail beside it and offers tool tips only
 * for text cut short. MyTableView pairs either its own model or a given one with that delegate.
 */
#include "explorers/MyTableView.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QToolTip>
#include <algorithm>

#include "explorers/Colours.h"

MyTableViewModel::MyTableViewModel(QObject* parent) : QAbstractTableModel(parent) {}

int MyTableViewModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int MyTableViewModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(_columns.size());
}

// For example, an Unset cell in a Progress column is Progress. An out-of-range column, or an Unset
// cell in an Unset column, is Text.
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
    // A null value answers no role at all, not even CellTypeRole, so the delegate paints such a
    // cell the default way.
    if (cell.value.isNull())
        return {};
    const MyTableViewCellType type = cellType(index.row(), index.column());
    switch (role) {
        case Qt::DisplayRole:
            // A Progress cell's value is its percentage, read by the delegate through DisplayRole.
            if (type == MyTableViewCellType::Text || type == MyTableViewCellType::Progress)
                return cell.value;
            return {};
        case Qt::DecorationRole:
            if (type == MyTableViewCellType::Icon)
                return cell.value;
            // An IconIndex value is a position in _icons; a negative or too large one shows no
            // icon.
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
        case DetailRole:
            if (type == MyTableViewCellType::Progress && !cell.detail.isEmpty())
                return cell.detail;
            return {};
        case CellTypeRole:
            // Lets the delegate learn the kind through the index alone, whatever model it is
            // given.
            return static_cast<int>(type);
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

void MyTableViewModel::beginUpdate() {
    _batch = true;
}

void MyTableViewModel::endUpdate() {
    // An empty rectangle is marked by top above bottom (0 and -1). The rectangle is reset before
    // emitting, so the next batch starts clean.
    _batch = false;
    if (_dirtyTop > _dirtyBottom)
        return;
    // Cells (2,1) and (5,3) changed in one batch give one dataChanged from (2,1) to (5,3),
    // unchanged cells between them included. A rectangle clamped to nothing by removed rows or
    // columns yields invalid indexes and no signal.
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
    // While _reset is set, structure signals and cell announcements are held back; views fetch
    // everything again at endResetModel.
    beginResetModel();
    _reset = true;
}

void MyTableViewModel::endReset() {
    _reset = false;
    // Any pending batch rectangle is emptied, since the reset already covers it.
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
    // The first change of a batch sets the rectangle to that single cell.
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
        // Each new row gets one empty cell per column.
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
    // Columns and every row are resized together, so each row keeps exactly columnCount cells,
    // which data and cellAt index without further checks.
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

// No signal is sent; views see the new kind on their next data call.
void MyTableViewModel::setColumnType(int column, MyTableViewCellType type) {
    if (column < 0 || column >= columnCount())
        return;
    _columns[column].type = type;
}

void MyTableViewModel::setHeaderLabels(const QStringList& labels) {
    // Labels beyond the column count are ignored; columns beyond the labels keep their old
    // headers.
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
    // Out-of-range cells are ignored by every setter. Unlike the colour and detail setters, a
    // value is announced even when unchanged.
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
    // With two columns and a tab separator, rows {"a", "1"} and {null, null} give "a\t1\n". An
    // empty row between filled ones still gives a line of separators.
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
    const QVariant value = index.data(Qt::DisplayRole);
    // Cells that are not Progress, or have no value, are painted the ordinary way.
    if (value.isNull() || index.data(MyTableViewModel::CellTypeRole).toInt() !=
                              static_cast<int>(MyTableViewCellType::Progress)) {
        QItemDelegate::paint(painter, option, index);
        return;
    }
    const ProgressLayout layout = progressLayout(option, index);
    painter->save();
    drawBackground(painter, option, index);
    // The widget's own style is used when there is one, so the bar matches the table.
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ProgressBar, &layout.bar, painter, option.widget);
    if (!layout.detail.isEmpty()) {
        const QPalette::ColorGroup group =
            option.state & QStyle::State_Enabled ? QPalette::Normal : QPalette::Disabled;
        const QPalette::ColorRole role =
            option.state & QStyle::State_Selected ? QPalette::HighlightedText : QPalette::Text;
        painter->setPen(option.palette.color(group, role));
        painter->setFont(option.font);
        painter->drawText(layout.detailRect, Qt::AlignLeft | Qt::AlignVCenter, layout.detail);
    }
    painter->restore();
}

MyTableViewProgressDelegate::ProgressLayout MyTableViewProgressDelegate::progressLayout(
    const QStyleOptionViewItem& option, const QModelIndex& index) {
    ProgressLayout layout;
    QStyleOptionProgressBar& bar = layout.bar;
    // Everything a style reads is set here: styles draw the groove and the chunk only for a
    // horizontal, enabled bar (a bar without State_Horizontal is taken as vertical and its
    // chunk lands outside a wide, low cell), and take colours and fonts from the option.
    bar.direction = option.direction;
    bar.palette = option.palette;
    if (colours::isDark(option.palette)) {
        // Fusion outlines the groove a shade darker than the window colour; on dark palettes
        // that is about the cell's own colour and the groove vanishes. A window colour halfway
        // to the text keeps the outline visible.
        const QColor base = option.palette.color(QPalette::Base);
        const QColor text = option.palette.color(QPalette::Text);
        bar.palette.setColor(QPalette::Window, QColor((base.red() + text.red()) / 2,
                                                      (base.green() + text.green()) / 2,
                                                      (base.blue() + text.blue()) / 2));
    }
    bar.fontMetrics = option.fontMetrics;
    bar.styleObject = nullptr;
    // Only the enabled and active bits are kept; selection and hover are not passed to the bar.
    bar.state =
        (option.state & (QStyle::State_Enabled | QStyle::State_Active)) | QStyle::State_Horizontal;
    bar.minimum = 0;
    bar.maximum = 100;
    // The value is clamped, so 150 draws a full bar labelled "100%" and -5 an empty one at "0%".
    bar.progress = std::clamp(index.data(Qt::DisplayRole).toInt(), 0, 100);
    bar.text = QStringLiteral("%1%").arg(bar.progress);
    bar.textVisible = true;
    bar.textAlignment = Qt::AlignCenter;
    bar.invertedAppearance = false;
    bar.bottomToTop = false;

    // The bar sits 4 pixels inside the cell on every side.
    const QRect area = option.rect.adjusted(4, 4, -4, -4);
    bar.rect = area;
    layout.detail = index.data(MyTableViewModel::DetailRole).toString();
    if (layout.detail.isEmpty())
        return layout;
    // The speed and time left stand beside the bar, so that the bar's own text (the
    // percentage) never runs into its edge. The bar keeps a useful width; the detail is cut
    // short when the column is too narrow for both.
    constexpr int kGap = 8;
    // In a 300-pixel area, minBar is max(64, 100) = 100. A 150-pixel detail needs 152, so the bar
    // takes max(100, 300 - 152 - 8) = 140 and the detail starts 148 pixels in. A 250-pixel detail
    // leaves the bar at 100 and the detail is elided to 192. In a 50-pixel area the bar takes it
    // all and the detail has no room.
    const int minBar = std::min(area.width(), std::max(64, area.width() / 3));
    // A pixel to spare: eliding measures a little differently from horizontalAdvance.
    const int detailWidth = option.fontMetrics.horizontalAdvance(layout.detail) + 2;
    const int barWidth = std::max(minBar, area.width() - detailWidth - kGap);
    bar.rect.setWidth(barWidth);
    // The detail rectangle uses the cell's full height, not the 4-pixel inset, so the text is
    // centred in the row.
    layout.detailRect = QRect(area.left() + barWidth + kGap, option.rect.top(),
                              std::max(0, area.width() - barWidth - kGap), option.rect.height());
    layout.detail =
        option.fontMetrics.elidedText(layout.detail, Qt::ElideRight, layout.detailRect.width());
    if (option.direction == Qt::RightToLeft) {
        // The layout is computed left to right and then mirrored: the bar within the inset area,
        // the detail within the whole cell.
        bar.rect = QStyle::visualRect(option.direction, area, bar.rect);
        layout.detailRect = QStyle::visualRect(option.direction, option.rect, layout.detailRect);
    }
    return layout;
}

bool MyTableViewProgressDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view,
                                            const QStyleOptionViewItem& option,
                                            const QModelIndex& index) {
    // Only tool tips on real cells are handled here; other help events go to the base delegate.
    if (event->type() != QEvent::ToolTip || !index.isValid())
        return QItemDelegate::helpEvent(event, view, option, index);
    // A text that does not fit its cell is shown whole in a tool tip; one that fits needs none.
    QString text;
    const QVariant explicitTip = index.data(Qt::ToolTipRole);
    const QString detail = index.data(MyTableViewModel::DetailRole).toString();
    // A tool tip set by the model wins even when the text fits.
    if (explicitTip.isValid()) {
        text = explicitTip.toString();
    } else if (!detail.isEmpty()) {
        // A progress cell's speed and time left, when cut short beside the bar.
        if (progressLayout(option, index).detail != detail)
            text = detail;
    } else if (index.data(Qt::DisplayRole).typeId() == QMetaType::QString) {
        const QString shown = index.data(Qt::DisplayRole).toString();
        if (!cellFits(option, index, shown))
            text = shown;
    }
    // Returning true after hiding the tip keeps the base delegate from showing one of its own.
    if (text.isEmpty()) {
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    QToolTip::showText(event->globalPos(), text, view, option.rect);
    return true;
}

bool MyTableViewProgressDelegate::cellFits(const QStyleOptionViewItem& option,
                                           const QModelIndex& index, const QString& text) {
    // QItemDelegate keeps a margin on both sides of the text, and of the icon beside it.
    const QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    // If PM_FocusFrameHMargin is 2, the margin is 3, and a 100-pixel cell leaves 94 for text. A
    // 16-pixel icon takes another 22, leaving 72.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, option.widget) + 1;
    int room = option.rect.width() - 2 * margin;
    if (index.data(Qt::DecorationRole).isValid())
        room -= option.decorationSize.width() + 2 * margin;
    return option.fontMetrics.horizontalAdvance(text) <= room;
}

MyTableView::MyTableView(QWidget* parent) : QTableView(parent), _model(new MyTableViewModel(this)) {
    setModel(_model);
    setItemDelegate(new MyTableViewProgressDelegate(this));
}

// _model stays null here, and the view shows the caller's model instead.
MyTableView::MyTableView(QWidget* parent, QAbstractItemModel* model)
    : QTableView(parent), _model(nullptr) {
    setModel(model);
    setItemDelegate(new MyTableViewProgressDelegate(this));
}

int MyTableView::selectedRow() const {
    const QModelIndexList selected = selectionModel()->selectedIndexes();
    // The first index in the selection model's list, not necessarily the lowest row; -1 when
    // nothing is selected.
    return selected.isEmpty() ? -1 : selected.first().row();
}

bool MyTableView::scrolledToBottom() {
    // Pending item layout is forced first, so the scroll bar's maximum counts rows just added;
    // otherwise it could be compared against an old maximum.
    executeDelayedItemsLayout();
    updateGeometries();
    return verticalScrollBar()->value() == verticalScrollBar()->maximum();
}
