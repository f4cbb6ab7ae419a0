/*
 * Turns task reports into table rows for one of two list kinds and serves them to the view by
 * column and role. update is the only way reports come in. In the queued kind it first drops
 * unchanged progress through _lastShown and removes the row of a finished task; otherwise fill
 * recomputes the cells a report can change, on an existing row or on a new one. _rows and _rowOfId
 * change together in update, removeTask and clear, so rowOf is a single hash lookup. data reads
 * only the stored Row fields, the icon tables and the error colour.
 */
#include "explorers/TaskTableModel.h"

#include <QDateTime>
#include <QPainter>
#include <QPen>
#include <QPixmap>

#include "explorers/FileEntry.h"
#include "explorers/MyTableView.h"
#include "shell/Explanations.h"
#include "shell/Translator.h"

namespace {

// Measured on the task's own endTime clock, not the wall clock: a report at 42 % with endTime
// 5400, after one shown at 42 % with endTime 5000, is ignored; at endTime 6000 it is shown.
constexpr int64_t kShowUnchangedAfterMs = 1000;

QIcon icon(const char* name) {
    return QIcon(QStringLiteral(":/icons/resources/icons/%1.png").arg(QLatin1String(name)));
}

// The marks beside a finished result, drawn here so that they take the size of the other
// icons of the list: a tick for a checked file (green for a hash, blue for the size alone),
// a grey double arrow for a file the rule kept.
QIcon checkIcon(TransferCheck check) {
    constexpr int kSize = 16;
    QPixmap pixmap(kSize * 2, kSize * 2);  // drawn at twice the size for high-density screens
    // With ratio 2 the 32-pixel pixmap counts as 16 logical pixels, so the points below are in a
    // 16 by 16 space.
    pixmap.setDevicePixelRatio(2.0);
    // Starts transparent so only the strokes show over the row's background.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen;
    pen.setWidthF(2.2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    switch (check) {
        case TransferCheck::Hash:
        case TransferCheck::Size: {
            pen.setColor(check == TransferCheck::Hash ? QColor(0x2E, 0x9E, 0x48)
                                                      : QColor(0x2D, 0x7F, 0xF9));
            painter.setPen(pen);
            const QPointF tick[] = {{3.0, 8.5}, {6.5, 12.0}, {13.0, 4.0}};
            painter.drawPolyline(tick, 3);
            break;
        }
        case TransferCheck::Skipped: {
            pen.setColor(QColor(0x8A, 0x8A, 0x8A));
            painter.setPen(pen);
            const QPointF first[] = {{3.0, 4.0}, {7.0, 8.0}, {3.0, 12.0}};
            const QPointF second[] = {{8.5, 4.0}, {12.5, 8.0}, {8.5, 12.0}};
            painter.drawPolyline(first, 3);
            painter.drawPolyline(second, 3);
            break;
        }
        // Draws nothing, so the result is an empty transparent pixmap; the constructor puts a
        // plain QIcon in that slot anyway.
        case TransferCheck::None:
            break;
    }
    painter.end();
    return QIcon(pixmap);
}

// Index into the icon list for a task kind: download, upload, delete; -1 for none.
int operationIcon(const TaskInfo& ti) {
    // The index order must match the _icons list built in the constructor: download 0, upload 1,
    // delete 2.
    if (ti.downloads())
        return 0;
    if (ti.uploads())
        return 1;
    if (ti.type == TaskKind::Delete)
        return 2;
    return -1;
}

}  // namespace

// data indexes _checkIcons by the TransferCheck value, so its entries follow that enum's order,
// None first with an empty icon. retranslate fills the headers before the model is used.
TaskTableModel::TaskTableModel(Kind kind, QObject* parent)
    : QAbstractTableModel(parent),
      _kind(kind),
      _icons{icon("downArrow").pixmap(16, 16), icon("upArrow").pixmap(16, 16),
             icon("delete").pixmap(16, 16)},
      _checkIcons{QIcon(), checkIcon(TransferCheck::Hash), checkIcon(TransferCheck::Size),
                  checkIcon(TransferCheck::Skipped)} {
    retranslate();
}

// The boundary is inclusive, so exactly 1000 ms still reads "1000 ms". Above it the seconds are
// truncated, so 1999 ms shows "1 s".
QString TaskTableModel::timeUsedText(int64_t elapsedMs) {
    if (elapsedMs <= 1000)
        return QStringLiteral("%1 ms").arg(elapsedMs);
    return QStringLiteral("%1 s").arg(elapsedMs / 1000);
}

QString TaskTableModel::speedText(const TaskInfo& ti) {
    // The speed comes from the field of the task's direction. A task that neither downloads nor
    // uploads gets 0, and so no text.
    const int64_t speed = ti.downloads() ? ti.downloadSpeed : ti.uploads() ? ti.uploadSpeed : 0;
    // An inactive task shows no speed even when its last report carried one.
    if (speed <= 0 || !ti.active())
        return {};
    return formatFileSize(static_cast<uint64_t>(speed), 1, 2) + QStringLiteral("/s");
}

int64_t TaskTableModel::remainingMs(const TaskInfo& ti) {
    // The rest is estimated from the pace so far: the time spent on the bytes (or, while
    // their total is unknown, the percentage) done, stretched over what is left.
    const int64_t elapsed = ti.endTime - ti.startTime;
    // The endTime of the latest report serves as "now". There must be a start time, a positive
    // span and a task that is still running.
    if (!ti.active() || ti.startTime <= 0 || elapsed <= 0)
        return -1;
    // Byte path, for example: 10 000 ms elapsed for 25 MB of 100 MB gives 10000 * 75 / 25 = 30 000
    // ms left.
    if (ti.bytesTotal > 0 && ti.bytesDone > 0) {
        // When every byte is done there is nothing left to estimate, so the result is unknown
        // rather than 0.
        if (ti.bytesDone >= ti.bytesTotal)
            return -1;
        // In double: ms times a byte count of many GB would overflow 64 bits.
        return static_cast<int64_t>(static_cast<double>(elapsed) *
                                    static_cast<double>(ti.bytesTotal - ti.bytesDone) /
                                    static_cast<double>(ti.bytesDone));
    }
    // Percent path, for example: 40 % after 8000 ms gives 8000 * 60 / 40 = 12 000 ms. A percent of
    // 0 would divide by zero and 100 leaves nothing, so both give -1.
    if (ti.percent <= 0 || ti.percent >= 100)
        return -1;
    return elapsed * (100 - ti.percent) / ti.percent;
}

QString TaskTableModel::bytesText(const TaskInfo& ti) {
    // A known total with zero bytes done still gets a text. Only an inactive task, an unknown
    // total or a negative count gets none.
    if (!ti.active() || ti.bytesTotal <= 0 || ti.bytesDone < 0)
        return {};
    return uiText(QStringLiteral("LB_BytesOfTotal"))
        .arg(formatFileSize(static_cast<uint64_t>(ti.bytesDone), 1, 2),
             formatFileSize(static_cast<uint64_t>(ti.bytesTotal), 1, 2));
}

QString TaskTableModel::durationText(int64_t ms) {
    // Rounds up to whole seconds. 1 ms reads 0:01, 59 001 ms reads 1:00, and 3 725 000 ms reads
    // 1:02:05.
    const int64_t seconds = (ms + 999) / 1000;
    const int64_t h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    if (h > 0)
        return QStringLiteral("%1:%2:%3")
            .arg(h)
            .arg(m, 2, 10, QLatin1Char('0'))
            .arg(s, 2, 10, QLatin1Char('0'));
    // Under an hour the minutes are not padded, so 125 000 ms reads 2:05.
    return QStringLiteral("%1:%2").arg(m).arg(s, 2, 10, QLatin1Char('0'));
}

// Each part is added only when its helper returns something. An unknown total, speed or estimate
// is left out rather than shown as zero.
QString TaskTableModel::progressDetail(const TaskInfo& ti) {
    QStringList parts;
    const QString bytes = bytesText(ti);
    if (!bytes.isEmpty())
        parts << bytes;
    const QString speed = speedText(ti);
    if (!speed.isEmpty())
        parts << speed;
    const int64_t remaining = remainingMs(ti);
    if (remaining >= 0)
        parts << uiText(QStringLiteral("LB_TimeLeft")).arg(durationText(remaining));
    return parts.join(QStringLiteral(", "));
}

int TaskTableModel::rowCount(const QModelIndex& parent) const {
    // The table is flat: only the invisible root has children.
    return parent.isValid() ? 0 : static_cast<int>(_rows.size());
}

int TaskTableModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant TaskTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= ColumnCount)
        return {};
    const Row& r = _rows[static_cast<size_t>(index.row())];
    // In the queued kind the result column holds the percent and is drawn as a progress cell. The
    // roles below test this flag, so marks, error colour and tool tips appear only in the finished
    // kind.
    const bool progress = _kind == Queued && index.column() == ResultColumn;
    QVariant value;
    switch (index.column()) {
        case OperationColumn:
            // An icon index outside _icons leaves value unset, and the null check below then
            // empties every role of the cell, its cell type included.
            if (r.icon >= 0 && r.icon < _icons.size())
                value = r.icon;
            break;
        case LocalColumn:
            value = r.localPath;
            break;
        case RemoteColumn:
            value = r.remotePath;
            break;
        case StartColumn:
            value = r.startText;
            break;
        case TimeUsedColumn:
            value = r.timeUsedText;
            break;
        default:
            value = progress ? QVariant(r.percent) : QVariant(r.resultText);
            break;
    }
    if (value.isNull())
        return {};
    switch (role) {
        case Qt::DisplayRole:
            // The operation column carries its icon index as the value but shows no text; the
            // index is used as the decoration.
            return index.column() == OperationColumn ? QVariant() : value;
        case Qt::DecorationRole:
            // Only a successful finished result has a check set; fill leaves failed and cancelled
            // rows at None, so they get no mark.
            if (index.column() == ResultColumn && !progress && r.check != TransferCheck::None)
                return _checkIcons[static_cast<int>(r.check)];
            // r.icon is in range here, because an out-of-range index left value null and returned
            // above.
            return index.column() == OperationColumn ? QVariant(_icons[r.icon]) : QVariant();
        case Qt::ForegroundRole:
            // Until a valid colour is set, failed results keep the view's default text colour.
            if (index.column() == ResultColumn && !progress && r.failed && _errorColour.isValid())
                return _errorColour;
            return {};
        case Qt::ToolTipRole:
            // The engine's error text comes before the check text. fill never sets both on one
            // row.
            if (index.column() == ResultColumn && !progress && !r.errorText.isEmpty())
                return r.errorText;
            if (index.column() == ResultColumn && !progress && !r.checkText.isEmpty())
                return r.checkText;
            return {};
        case MyTableViewModel::DetailRole:
            if (progress && !r.detail.isEmpty())
                return r.detail;
            return {};
        case MyTableViewModel::CellTypeRole:
            // The cell type tells the view how to draw the cell: a progress bar, an icon taken
            // from the index, or text.
            return static_cast<int>(progress ? MyTableViewCellType::Progress
                                    : index.column() == OperationColumn
                                        ? MyTableViewCellType::IconIndex
                                        : MyTableViewCellType::Text);
        case Qt::TextAlignmentRole:
            return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
        default:
            return {};
    }
}

QVariant TaskTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole)
        return section >= 0 && section < ColumnCount ? QVariant(_headers[section]) : QVariant();
    return QAbstractTableModel::headerData(section, orientation, role);
}

void TaskTableModel::retranslate() {
    const bool queued = _kind == Queued;
    // The keys follow the Column order. Only the last header depends on the kind.
    const char* keys[ColumnCount] = {"COL_Operation",  "COL_LocalFile",
                                     "COL_RemoteFile", "COL_StartTime",
                                     "COL_TimeUsed",   queued ? "COL_Progress" : "COL_Result"};
    for (int i = 0; i < ColumnCount; ++i)
        _headers[i] = uiText(QLatin1String(keys[i]));
    // Announces every header, so a change of language shows without rebuilding the model.
    emit headerDataChanged(Qt::Horizontal, 0, ColumnCount - 1);
}

void TaskTableModel::setErrorColour(const QColor& colour) {
    // Setting the same colour again emits nothing.
    if (colour == _errorColour)
        return;
    _errorColour = colour;
    // Only the finished kind's result cells use the colour, so only they are announced, and only
    // for ForegroundRole.
    if (_kind == Finished && !_rows.empty())
        emit dataChanged(index(0, ResultColumn), index(rowCount() - 1, ResultColumn),
                         {Qt::ForegroundRole});
}

void TaskTableModel::fill(Row& row, const TaskInfo& ti, bool cancelledByUser) const {
    row.timeUsedText = timeUsedText(ti.endTime - ti.startTime);
    if (_kind == Queued) {
        // The queued kind keeps only progress. Its finished-kind fields stay at their defaults.
        row.percent = ti.percent;
        row.detail = progressDetail(ti);
        return;
    }
    // Every finished-kind field is reset first, so a repeated report for the same row carries
    // nothing over from an earlier failure or check.
    row.failed = false;
    row.errorText.clear();
    row.check = TransferCheck::None;
    row.checkText.clear();
    if (cancelledByUser && !ti.error.isEmpty()) {
        // What the user asked for is no failure, whatever abort text the engine ended it with.
        row.resultText = uiText(QStringLiteral("LB_Cancelled"));
    } else if (ti.error.isEmpty() && ti.finished()) {
        // How the files were checked goes with the result: an icon and its words.
        row.check = transferCheckOf(ti.verification);
        switch (row.check) {
            case TransferCheck::Hash:
                row.checkText = uiText(QStringLiteral("TT_VerifiedBy")).arg(ti.verification);
                break;
            case TransferCheck::Size:
                row.checkText = uiText(QStringLiteral("TT_SizeChecked"));
                break;
            case TransferCheck::Skipped:
                row.checkText = uiText(QStringLiteral("TT_SkippedExists"));
                break;
            case TransferCheck::None:
                break;
        }
        // A file the rule kept reads differently from a transferred one; the icon and tool tip
        // then say how it was checked.
        row.resultText =
            uiText(row.check == TransferCheck::Skipped ? QStringLiteral("LB_TaskSkipped")
                                                       : QStringLiteral("LB_TaskFinished"));
    } else {
        // The failure in words; the engine's own text stays at hand in the tool tip.
        row.resultText = explainTaskError(ti);
        // The raw text is kept for the tool tip only when the explanation differs from it, so the
        // tip never repeats the cell.
        row.errorText = row.resultText == ti.error ? QString() : ti.error;
        row.failed = !ti.error.isEmpty();
    }
}

TaskTableModel::Change TaskTableModel::update(const TaskInfo& ti, bool cancelledByUser) {
    if (_kind == Queued) {
        // A finished report clears the task's throttling record and cancel mark, even when the
        // task never had a row.
        if (ti.finished()) {
            _lastShown.remove(ti.taskId);
            _cancelRequested.remove(ti.taskId);
        } else {
            auto it = _lastShown.find(ti.taskId);
            // For example, a task shown at 42 % with endTime 5000 that reports 42 % at 5600 is
            // ignored. At 43 % it is shown at once and becomes the new reference.
            if (it != _lastShown.end() && ti.active() && it->percent == ti.percent &&
                ti.endTime - it->time < kShowUnchangedAfterMs)
                return Change::Ignored;
            // Only shown reports replace the reference, so the second is counted from the last
            // report shown, not the last one received.
            _lastShown.insert(ti.taskId, {ti.percent, ti.endTime});
        }
    }
    // Every report that is not throttled away records its session, including one whose row is then
    // removed.
    _sessionName = ti.sessionName;
    const int row = rowOf(ti.taskId);
    if (_kind == Queued && ti.finished()) {
        if (row < 0)
            return Change::Ignored;
        removeTask(row);
        return Change::Removed;
    }
    if (row >= 0) {
        fill(_rows[static_cast<size_t>(row)], ti, cancelledByUser);
        // Only the cells fill can change are announced: from time used through result.
        emit dataChanged(index(row, TimeUsedColumn), index(row, ResultColumn));
        return Change::Updated;
    }
    Row added;
    added.taskId = ti.taskId;
    added.localPath = ti.localPath;
    added.remotePath = ti.remotePath;
    // The start time is formatted once, when the row is created. Later reports do not change it.
    added.startText = QDateTime::fromMSecsSinceEpoch(ti.startTime)
                          .toString(QStringLiteral("yyyy/MM/dd hh:mm:ss"));
    added.icon = operationIcon(ti);
    fill(added, ti, cancelledByUser);
    // A new row always goes at the end, so the rows before it and their _rowOfId entries keep
    // their indices.
    const int n = rowCount();
    beginInsertRows({}, n, n);
    _rows.push_back(std::move(added));
    _rowOfId.insert(ti.taskId, n);
    endInsertRows();
    return Change::Added;
}

QString TaskTableModel::taskIdAt(int row) const {
    return row >= 0 && row < rowCount() ? _rows[static_cast<size_t>(row)].taskId : QString();
}

QString TaskTableModel::localPathAt(int row) const {
    return row >= 0 && row < rowCount() ? _rows[static_cast<size_t>(row)].localPath : QString();
}

int TaskTableModel::rowOf(const QString& taskId) const {
    return _rowOfId.value(taskId, -1);
}

QStringList TaskTableModel::rowIds() const {
    QStringList ids;
    ids.reserve(rowCount());
    for (const Row& r : _rows)
        ids << r.taskId;
    return ids;
}

void TaskTableModel::removeTask(int row) {
    if (row < 0 || row >= rowCount())
        return;
    beginRemoveRows({}, row, row);
    _rowOfId.remove(_rows[static_cast<size_t>(row)].taskId);
    _rows.erase(_rows.begin() + row);
    // The rows after the removed one move up by one, so their ids are renumbered. Removing row 2
    // of 5 rewrites old rows 3 and 4 to 2 and 3.
    for (size_t i = static_cast<size_t>(row); i < _rows.size(); ++i)
        _rowOfId[_rows[i].taskId] = static_cast<int>(i);
    endRemoveRows();
}

void TaskTableModel::clear() {
    if (_rows.empty())
        return;
    // An empty model returns early above, because beginRemoveRows must not get a last row of -1.
    beginRemoveRows({}, 0, rowCount() - 1);
    _rows.clear();
    _rowOfId.clear();
    endRemoveRows();
}

void TaskTableModel::markCancelRequested(const QString& taskId) {
    _cancelRequested.insert(taskId);
}

// Marks only the tasks listed now. A task that gets a row later is not marked.
void TaskTableModel::markAllCancelRequested() {
    for (const Row& r : _rows)
        _cancelRequested.insert(r.taskId);
}

bool TaskTableModel::cancelRequested(const QString& taskId) const {
    return _cancelRequested.contains(taskId);
}
