// The explorers' models and widgets without a server: the table store and its notifications,
// the progress delegate, sizes, listings, sorting, history, the task lists and the log.
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QHeaderView>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QProxyStyle>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyleFactory>
#include <QStyleOptionProgressBar>
#include <QToolButton>
#include <QToolTip>
#include <QtTest>
#include <memory>

#include "explorers/Colours.h"
#include "explorers/ExplorerTab.h"
#include "explorers/FileEntry.h"
#include "explorers/FileExplorer.h"
#include "explorers/MyFileExplorer.h"
#include "explorers/MyFileIconProvider.h"
#include "explorers/MyFileTable.h"
#include "explorers/MyTableView.h"
#include "explorers/TaskExplorer.h"
#include "explorers/TaskTableModel.h"
#include "shell/Controller.h"
#include "shell/Translator.h"
#include "shell/tests/ModalAnswer.h"
#include "shell/tests/TestHome.h"

namespace {

using Type = MyTableViewCellType;

// Records what the progress delegate asks the style to draw.
class RecordingStyle : public QProxyStyle {
  public:
    // Only progress-bar controls are recorded. Every element, the bar included, is still passed to
    // the base style, so a grab still paints a real picture and recording changes nothing on
    // screen.
    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        // qstyleoption_cast gives null when the option is of another type, so the check below
        // needs both the right element and a non-null bar before it reads the bar's fields.
        const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
        if (element == CE_ProgressBar && bar) {
            // Each bar drawn overwrites progress and text, so after a grab they hold the last bar
            // painted. bars counts every bar, so a test can tell a bar painted at 0% from no bar
            // at all.
            progress = bar->progress;
            text = bar->text;
            ++bars;
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }
    // The fields are mutable because drawControl is const. -1 is a value no painted percentage
    // takes, so it shows that nothing was recorded.
    mutable int progress = -1;
    mutable QString text;
    mutable int bars = 0;
};

// The names in the vector's order, so a test can compare an order of entries as one QStringList.
QStringList names(const std::vector<FileEntry>& entries) {
    QStringList out;
    for (const auto& e : entries)
        out << e.name;
    return out;
}

// The fields go in the order name, modified, isDir, size text, size. The size text is only the
// number written out: file("z", 20) has size text "20".
FileEntry file(const char* name, uint64_t size, const char* modified = "2024-01-01 00:00") {
    return {QString::fromUtf8(name), QString::fromUtf8(modified), false, QString::number(size),
            size};
}

// Folders carry size 0 and size text "0". The default date lets tests that never sort by date
// leave it out.
FileEntry folder(const char* name, const char* modified = "2024-01-01 00:00") {
    return {QString::fromUtf8(name), QString::fromUtf8(modified), true, QStringLiteral("0"), 0};
}

// The palette of the dark test rows. It sets the window, text, button and highlight roles that the
// delegate and the styles paint with. Its own Highlight colour gives filledShare the hue to look
// for.
QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(0x2b, 0x2b, 0x2b));
    p.setColor(QPalette::WindowText, QColor(0xe0, 0xe0, 0xe0));
    p.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    p.setColor(QPalette::Text, QColor(0xe0, 0xe0, 0xe0));
    p.setColor(QPalette::Button, QColor(0x35, 0x35, 0x35));
    p.setColor(QPalette::ButtonText, QColor(0xe0, 0xe0, 0xe0));
    p.setColor(QPalette::Highlight, QColor(0x2f, 0x65, 0xca));
    p.setColor(QPalette::HighlightedText, Qt::white);
    return p;
}

// The share of bar (a rectangle of picture) that the chunk covers: styles paint the chunk in
// shades of the highlight colour, so the rightmost column holding a pixel of that hue marks
// its end.
double filledShare(const QImage& picture, const QRect& bar, const QColor& highlight) {
    // last starts one column left of the bar, so a bar with no matching pixel gives a share of 0.
    // With left 10, last stays 9, and (9 - 10 + 1) / width = 0.
    int last = bar.left() - 1;
    for (int x = bar.left(); x <= bar.right(); ++x) {
        for (int y = bar.top(); y <= bar.bottom(); ++y) {
            const QColor c = picture.pixelColor(x, y);
            // A pixel counts only when its saturation is above 80 and its hue is within 20 degrees
            // of the highlight's. Pixels with saturation 80 or less never count, however close
            // their hue.
            if (c.hsvSaturation() > 80 && std::abs(c.hsvHue() - highlight.hsvHue()) < 20) {
                last = x;
                // break leaves the column at its first matching pixel. The outer loop goes on, so
                // the rightmost matching column wins, even after a gap of columns that did not
                // match.
                break;
            }
        }
    }
    // A bar from x = 10 to x = 109 (width 100) whose last chunk column is x = 54 gives (54 - 10 +
    // 1) / 100 = 0.45.
    return static_cast<double>(last - bar.left() + 1) / bar.width();
}

// Short names for the two task states these tests use.
constexpr TaskState kRunning = TaskState::Running;
constexpr TaskState kEnded = TaskState::Ended;

// end is the time taken in milliseconds: endTime = startTime + end, and the time-left and duration
// checks below read it that way. The id becomes the file name on both sides, so task "d" has
// remote path "/d", which finishedTasksKeepRowsInStep reads back.
TaskInfo task(const QString& id, TaskState state, int percent, int64_t end,
              const QString& error = {}) {
    TaskInfo ti;
    ti.sessionName = QStringLiteral("nobody");
    ti.taskId = id;
    ti.type = TaskKind::UploadFile;
    ti.localPath = QStringLiteral("/tmp/") + id;
    ti.remotePath = QStringLiteral("/") + id;
    ti.percent = percent;
    ti.state = state;
    // A fixed start time makes every duration depend only on end, never on the clock.
    ti.startTime = 1'700'000'000'000;
    ti.endTime = ti.startTime + end;
    ti.error = error;
    // 1536 × 1024 bytes a second. Every detail text below shows it as "1.50 MB/s".
    ti.uploadSpeed = 1536 * 1024;
    return ti;
}

// What a task list shows in a cell.
QString cellText(const TaskExplorer& list, int row, int column) {
    // Reads the display role, the text a user sees in the cell.
    return list.model()->index(row, column).data().toString();
}

}  // namespace

class ModelsTest : public QObject {
    Q_OBJECT

  private slots:
    // Language 0 gives the English texts the tests compare against. Tests that switch language set
    // 0 back before they compare, so a failure cannot leave another language behind.
    void initTestCase() {
        Translator::instance().setLanguage(0);
        QVERIFY(Controller::instance() != nullptr);
    }

    // The tester checks every signal the store emits against Qt's model rules, and fails the test
    // at the first breach.
    void tableStoreRules() {
        MyTableView view;
        QAbstractItemModelTester tester(view.store(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(view.rowCount(), 0);
        QCOMPARE(view.store()->columnCount(), 0);
        // The store has no columns yet, so the write has nowhere to go. The check after the resize
        // shows it left no value behind.
        view.setItemValue(0, 0, QStringLiteral("lost"));  // before any size: ignored
        view.setColumnCount(3);
        view.setRowCount(2);
        // New cells start invalid, not as empty strings.
        QVERIFY(!view.itemValue(0, 0).isValid());
        // Rows go from 0 to rowCount - 1. A write one past the end neither lands nor grows the
        // table.
        view.setItemValue(2, 0, QStringLiteral("beyond"));  // row == rowCount: ignored
        QCOMPARE(view.rowCount(), 2);

        // Never-set cells show nothing, whatever the column type; unset types are Text.
        view.setColumnType(1, Type::Progress);
        // Column 2 shows icons by their index in the icon list, and column 1 draws progress bars.
        // Column 0 is left without a type.
        view.setColumnType(2, Type::IconIndex);
        const QModelIndex empty = view.store()->index(0, 1);
        // A Progress cell that was never written has no display value, not a default of 0.
        QVERIFY(!view.store()->data(empty, Qt::DisplayRole).isValid());
        QCOMPARE(view.store()->cellType(0, 0), Type::Text);
        // Index 5 points past the end of the one-icon list set on the next line.
        view.setItemValue(0, 2, 5);  // icon index beyond the list: no icon
        view.setIconList({QIcon(QStringLiteral(":/icons/resources/icons/delete.png"))});
        // An index outside the list gives no decoration, and nothing fails.
        QVERIFY(!view.store()->data(view.store()->index(0, 2), Qt::DecorationRole).isValid());
        view.setItemValue(1, 2, 0);
        // Index 0 finds the single icon. An icon cell shows only the icon, never its number as
        // text.
        QVERIFY(view.store()->data(view.store()->index(1, 2), Qt::DecorationRole).isValid());
        QVERIFY(!view.store()->data(view.store()->index(1, 2), Qt::DisplayRole).isValid());

        // Shrinking the columns drops the cells beyond; growing keeps what is there.
        view.setItemValue(0, 0, QStringLiteral("a"));
        // Going down to two columns drops column 2 of every row. Growing back to three brings
        // empty cells, not the old values.
        view.setColumnCount(2);
        view.setColumnCount(3);
        QVERIFY(!view.itemValue(1, 2).isValid());
        QCOMPARE(view.itemValue(0, 0).toString(), QStringLiteral("a"));

        // Row 2 (equal to rowCount) and row -1 are out of range. Removing them leaves both rows.
        view.removeRow(2);
        view.removeRow(-1);
        QCOMPARE(view.rowCount(), 2);
        // Removing row 0 moves row 1 up. Row 1 never had a value in column 0, so the new row 0 is
        // empty there: the "a" went with the removed row.
        view.removeRow(0);
        QCOMPARE(view.rowCount(), 1);
        QVERIFY(!view.itemValue(0, 0).isValid());
    }

    // The store reports the narrowest change: one insertion for many rows, one cell for one write,
    // one rectangle for a batch, and never a layout change or a reset.
    void tableStoreAnnouncesOnlyWhatChanged() {
        MyTableView view;
        QAbstractItemModelTester tester(view.store(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        view.setColumnCount(4);
        QSignalSpy inserted(view.store(), &QAbstractItemModel::rowsInserted);
        QSignalSpy changed(view.store(), &QAbstractItemModel::dataChanged);
        QSignalSpy layouts(view.store(), &QAbstractItemModel::layoutChanged);
        QSignalSpy resets(view.store(), &QAbstractItemModel::modelReset);
        // A thousand new rows arrive in a single rowsInserted, not one per row.
        view.setRowCount(1000);
        QCOMPARE(inserted.size(), 1);

        view.setItemValue(500, 3, 42);
        QCOMPARE(changed.size(), 1);
        // The top-left and bottom-right corners are the same cell, so only that cell is repainted.
        QCOMPARE(changed[0][0].toModelIndex(), view.store()->index(500, 3));
        QCOMPARE(changed[0][1].toModelIndex(), view.store()->index(500, 3));

        // Between beginUpdate and endUpdate writes emit no dataChanged. They are gathered and
        // reported at endUpdate.
        view.beginUpdate();
        view.setItemValue(7, 1, QStringLiteral("x"));
        view.setItemValue(9, 2, QStringLiteral("y"));
        // A colour change counts as a change too. At (8, 1) it lies inside the rectangle of the
        // two writes.
        view.setItemForeground(8, 1, Qt::red);
        QCOMPARE(changed.size(), 1);
        view.endUpdate();
        QCOMPARE(changed.size(), 2);
        QCOMPARE(changed[1][0].toModelIndex(), view.store()->index(7, 1));
        // The batch is reported as the smallest rectangle that holds all three cells: rows 7 to 9,
        // columns 1 to 2.
        QCOMPARE(changed[1][1].toModelIndex(), view.store()->index(9, 2));
        view.beginUpdate();
        view.endUpdate();  // nothing changed, nothing announced
        QCOMPARE(changed.size(), 2);
        // None of the steps above reorders or resets the store, so views keep their scroll
        // position and selection.
        QCOMPARE(layouts.size(), 0);
        QCOMPARE(resets.size(), 0);
    }

    // Each row's cells are joined with the separator, and each line ends with a newline. An empty
    // separator runs the cells together: "ab".
    void copyAllText_data() {
        QTest::addColumn<QString>("separator");
        QTest::addColumn<QString>("expected");
        QTest::newRow("tab") << QStringLiteral("\t") << QStringLiteral("a\tb\nc\td\n");
        QTest::newRow("none") << QString() << QStringLiteral("ab\ncd\n");
    }
    void copyAllText() {
        QFETCH(QString, separator);
        QFETCH(QString, expected);
        MyTableView view;
        view.setColumnCount(2);
        view.setRowCount(4);  // the last two rows hold nothing and give no lines
        view.setItemValue(0, 0, "a");
        view.setItemValue(0, 1, "b");
        view.setItemValue(1, 0, "c");
        view.setItemValue(1, 1, "d");
        // With a tab the four cells give "a\tb\nc\td\n". The two empty rows add nothing, not even
        // empty lines.
        QCOMPARE(view.copyAllText(separator), expected);
    }

    // value is what the cell holds. progress and text are what the delegate must ask the style to
    // paint. detail is the text beside the bar.
    void progressDelegatePaintsThroughTheStyle_data() {
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<int>("progress");
        QTest::addColumn<QString>("text");
        QTest::newRow("45") << QVariant(45) << QString() << 45 << QStringLiteral("45%");
        // A value that is not a number is painted as 0%.
        QTest::newRow("not a number")
            << QVariant(QStringLiteral("x")) << QString() << 0 << QStringLiteral("0%");
        // -1 marks a task that has not started. The bar shows 0%, not a negative amount.
        QTest::newRow("pending") << QVariant(-1) << QString() << 0 << QStringLiteral("0%");
        // The speed stands beside the bar, not in its text.
        QTest::newRow("with speed")
            << QVariant(7) << QStringLiteral("1.00 KB/s") << 7 << QStringLiteral("7%");
    }
    void progressDelegatePaintsThroughTheStyle() {
        QFETCH(QVariant, value);
        QFETCH(QString, detail);
        QFETCH(int, progress);
        QFETCH(QString, text);
        // The style is made on the heap because a widget only borrows the style set on it. The
        // test deletes it itself.
        auto* style = new RecordingStyle;
        MyTableView view;
        view.setStyle(style);
        view.setColumnCount(1);
        view.setColumnType(0, Type::Progress);
        view.setRowCount(1);
        view.setItemValue(0, 0, value);
        view.setItemDetail(0, 0, detail);
        view.resize(300, 100);
        // grab() paints the widget off screen. That runs the delegate, and so the recording style,
        // without showing a window.
        view.grab();
        QVERIFY(style->bars > 0);
        QCOMPARE(style->progress, progress);
        QCOMPARE(style->text, text);
        // The view stops using the style before it is deleted, so it never keeps a pointer to a
        // deleted style.
        view.setStyle(nullptr);
        delete style;
    }

    // The bar is read back from the picture, in every style the program can run with and on
    // light and dark palettes: the chunk must cover the percentage of the bar.
    void progressBarFillsInEveryStyle_data() {
        QTest::addColumn<QString>("style");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<int>("percent");
        QTest::addColumn<QString>("detail");
        // keys() lists every style this Qt build can create, so the rows follow the platform the
        // tests run on.
        QStringList styles = QStyleFactory::keys();
        // The empty name means no style is set, so the view keeps the application's own style.
        styles.prepend(QString());  // the application's own style
        for (const QString& style : styles) {
            for (bool dark : {false, true}) {
                for (int percent : {0, 21, 45, 100}) {
                    QTest::addRow("%s/%s/%d", style.isEmpty() ? "default" : qPrintable(style),
                                  dark ? "dark" : "light", percent)
                        << style << dark << percent << QString();
                }
                // One more row for each style and palette, with a detail text, checks that the bar
                // still fills rightly when text shares its cell.
                QTest::addRow("%s/%s/45 with speed",
                              style.isEmpty() ? "default" : qPrintable(style),
                              dark ? "dark" : "light")
                    << style << dark << 45 << QStringLiteral("1.50 MB/s, 0:42 left");
            }
        }
    }
    void progressBarFillsInEveryStyle() {
        QFETCH(QString, style);
        QFETCH(bool, dark);
        QFETCH(int, percent);
        QFETCH(QString, detail);
        // own is declared before view, so it is destroyed after the view and the view never holds
        // a deleted style. In the default row it is null and setStyle is skipped.
        std::unique_ptr<QStyle> own(style.isEmpty() ? nullptr : QStyleFactory::create(style));
        MyTableView view;
        if (own)
            view.setStyle(own.get());
        // Only the view's palette changes. The style paints with whatever palette the widget has.
        if (dark)
            view.setPalette(darkPalette());
        view.setColumnCount(1);
        view.setColumnType(0, Type::Progress);
        view.setRowCount(1);
        view.setItemValue(0, 0, percent);
        view.setItemDetail(0, 0, detail);
        view.resize(420, 120);
        // A 380-pixel column gives a bar wide enough that the 0.06 tolerance below is several
        // pixels, not a rounding step.
        view.setColumnWidth(0, 380);
        const QImage picture = view.grab().toImage();

        // The option is built as the view builds it for its delegate, so progressLayout returns
        // the same rectangles that were used in the grab.
        QStyleOptionViewItem option;
        option.initFrom(view.viewport());
        option.rect = view.visualRect(view.store()->index(0, 0));
        option.fontMetrics = view.fontMetrics();
        const auto layout =
            MyTableViewProgressDelegate::progressLayout(option, view.store()->index(0, 0));
        // The bar option carries the percentage and its text, e.g. "45%", whether or not a detail
        // is set.
        QCOMPARE(layout.bar.progress, percent);
        QCOMPARE(layout.bar.text, QStringLiteral("%1%").arg(percent));
        // The layout is in viewport coordinates. The grab shows the whole view, frame and header
        // included, so the bar is moved by the viewport's position.
        const QRect bar = layout.bar.rect.translated(view.viewport()->pos());
        // Over 100 pixels, one pixel is less than 1% of the bar.
        QVERIFY(bar.width() > 100);
        const double share = filledShare(picture, bar, view.palette().color(QPalette::Highlight));
        // Up to 6 points off is accepted. At 45%, any share from 0.39 to 0.51 passes.
        QVERIFY2(std::abs(share - percent / 100.0) <= 0.06,
                 qPrintable(QStringLiteral("filled %1 of the bar").arg(share)));
        // The groove shows as well: its top edge stands out from the cell around it.
        const QColor cell = picture.pixelColor(bar.right() - 2, bar.top() - 2);
        // Compares the bar's three top rows, four pixels in from its right end, with a cell pixel
        // two above and two left of that corner. The largest lightness difference must pass 40.
        int edge = 0;
        for (int y = bar.top(); y <= bar.top() + 2; ++y)
            edge = std::max(edge, std::abs(picture.pixelColor(bar.right() - 4, y).lightness() -
                                           cell.lightness()));
        QVERIFY2(edge > 40, qPrintable(QStringLiteral("groove edge contrast %1").arg(edge)));
        // The detail checks apply only to rows that have one. The bar checks above hold either
        // way.
        if (!detail.isEmpty()) {
            // The detail follows the bar inside the cell, whole when there is room.
            QCOMPARE(layout.detail, detail);
            // The detail starts right of the bar's end and ends inside the cell.
            QVERIFY(layout.detailRect.left() > layout.bar.rect.right());
            QVERIFY(layout.detailRect.right() <= option.rect.right());
        }
    }

    // In a 120-pixel column the bar keeps at least 64 pixels, and the detail is cut down to what
    // is left beside it.
    void progressDetailIsCutShortInANarrowColumn() {
        MyTableView view;
        view.setColumnCount(1);
        view.setColumnType(0, Type::Progress);
        view.setRowCount(1);
        view.setItemValue(0, 0, 45);
        const QString detail = QStringLiteral("1.50 MB/s, 1:02:03 left");
        view.setItemDetail(0, 0, detail);
        view.resize(200, 100);
        view.setColumnWidth(0, 120);
        QStyleOptionViewItem option;
        option.initFrom(view.viewport());
        option.rect = view.visualRect(view.store()->index(0, 0));
        option.fontMetrics = view.fontMetrics();
        const auto layout =
            MyTableViewProgressDelegate::progressLayout(option, view.store()->index(0, 0));
        QVERIFY(layout.bar.rect.width() >= 64);
        // The cut text differs from the full one, and in the view's font it fits its rectangle.
        QVERIFY(layout.detail != detail);
        QVERIFY(option.fontMetrics.horizontalAdvance(layout.detail) <= layout.detailRect.width());
        // The whole detail is in the cell's tool tip.
        view.show();
        // A tool tip shows only for a window that is on screen and exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const QPoint at = option.rect.center();
        // Sends the view the same tool-tip request that hovering at the cell's centre would, with
        // both its local and its global position.
        QHelpEvent help(QEvent::ToolTip, at, view.viewport()->mapToGlobal(at));
        QApplication::sendEvent(view.viewport(), &help);
        // The tip may come up after a delay, so the text is polled for up to five seconds.
        QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), detail, 5000);
        // The tip is hidden so it cannot carry over into later tests.
        QToolTip::hideText();
    }

    // Format 0 writes the plain byte count, grouped as the locale writes numbers. Format 1 picks a
    // unit and writes the given number of decimal places.
    void formatFileSize_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<qulonglong>("size");
        QTest::addColumn<int>("format");
        QTest::addColumn<int>("places");
        QTest::addColumn<QString>("expected");
        const struct {
            const char* locale;
            uint64_t size;
            int format, places;
            const char* text;
        } cases[] = {
            // Bytes are grouped as the user's locale writes numbers.
            {"en_US", 0, 0, 2, "0"},
            {"en_US", 999, 0, 2, "999"},
            {"en_US", 1000, 0, 0, "1,000"},
            {"en_US", 1073741824, 0, 2, "1,073,741,824"},
            {"de_DE", 1073741824, 0, 2, "1.073.741.824"},
            {"zh_CN", 1234567, 0, 2, "1,234,567"},
            {"en_US", 1023, 1, 2, "1023.00 B"},
            {"en_US", 500, 1, 2, "500.00 B"},
            {"en_US", 1024, 1, 2, "1.00 KB"},
            {"en_US", 1536, 1, 2, "1.50 KB"},
            {"en_US", 1536, 1, 0, "2 KB"},
            {"en_US", 2560, 1, 0, "3 KB"},  // half rounds away from zero, not to even
            {"en_US", 1048575, 1, 0, "1024 KB"},
            {"en_US", 1048576, 1, 1, "1.0 MB"},
            {"en_US", 1073741824, 1, 2, "1.00 GB"},
            {"en_US", 1099511627776ULL * 3, 1, 2, "3.00 TB"},
        };
        // Row names hold locale, size, format and places, e.g. "en_US/2560/1/0".
        for (const auto& c : cases)
            QTest::addRow("%s/%llu/%d/%d", c.locale, static_cast<unsigned long long>(c.size),
                          c.format, c.places)
                << QString::fromUtf8(c.locale) << qulonglong(c.size) << c.format << c.places
                << QString::fromUtf8(c.text);
    }
    // In the rows, 1023 stays in bytes ("1023.00 B") and 1024 moves to KB. 1048575 / 1024 =
    // 1023.999 rounds to "1024 KB" with 0 places, without moving up to MB.
    void formatFileSize() {
        QFETCH(QString, locale);
        QFETCH(qulonglong, size);
        QFETCH(int, format);
        QFETCH(int, places);
        QFETCH(QString, expected);
        // The default locale is global. It is saved and restored before QCOMPARE, which returns at
        // once on failure and would otherwise leave it changed for later tests.
        const QLocale before;
        QLocale::setDefault(QLocale(locale));
        // The leading :: picks the free function, not this test slot of the same name.
        const QString text = ::formatFileSize(size, format, places);
        QLocale::setDefault(before);
        QCOMPARE(text, expected);
    }

    // Rows of language 0 expect English grouping, "1,000", because the test fixes the locale to
    // en_US. A count of 1 takes the singular. Rows of language 1 are compared as written.
    void countTexts_data() {
        QTest::addColumn<int>("language");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("selected");
        QTest::newRow("en 0") << 0 << 0 << "0 items"
                              << "0 items selected";
        QTest::newRow("en 1") << 0 << 1 << "1 item"
                              << "1 item selected";
        QTest::newRow("en 2") << 0 << 2 << "2 items"
                              << "2 items selected";
        QTest::newRow("en 1000") << 0 << 1000 << "1,000 items"
                                 << "1,000 items selected";
        QTest::newRow("zh 1") << 1 << 1 << QStringLiteral("1 \u9879")
                              << QStringLiteral("\u5df2\u9009\u62e9 1 \u9879");
        QTest::newRow("zh 2") << 1 << 2 << QStringLiteral("2 \u9879")
                              << QStringLiteral("\u5df2\u9009\u62e9 2 \u9879");
    }
    void countTexts() {
        QFETCH(int, language);
        QFETCH(int, count);
        QFETCH(QString, items);
        QFETCH(QString, selected);
        const QLocale before;
        // The locale is fixed so the grouping in the expected texts holds on any machine.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        Translator::instance().setLanguage(language);
        const QString shownItems = ExplorerTab::entryCountText(count);
        const QString shownSelected = ExplorerTab::selectedCountText(count);
        // Language and locale are put back before the compares, for the same early-return reason
        // as in formatFileSize.
        Translator::instance().setLanguage(0);
        QLocale::setDefault(before);
        QCOMPARE(shownItems, items);
        QCOMPARE(shownSelected, selected);
    }

    // A folder that cannot be opened is told in words decided by the reply's code; the
    // server's own reply stays in brackets, the engine's "ftp: invalid ftp reply" does not.
    void folderErrorTexts_data() {
        // language picks the translation, engineError is the engine's raw text, and shown is the
        // whole message expected.
        QTest::addColumn<int>("language");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("engineError");
        QTest::addColumn<QString>("shown");
        // Every English row starts with these words. What follows depends on the reply's code.
        const QString failed = QStringLiteral("The folder /x could not be opened: ");
        QTest::newRow("550") << 0 << "/x"
                             << "ftp: invalid ftp reply '550 No such file or directory.'"
                             << failed +
                                    "the server says it does not exist or may not be "
                                    "opened (550 No such file or directory.)";
        QTest::newRow("530") << 0 << "/x"
                             << "ftp: invalid ftp reply '530 Log in with USER first.'"
                             << failed +
                                    "the server says you are not logged in (530 Log in "
                                    "with USER first.)";
        QTest::newRow("421") << 0 << "/x"
                             << "ftp: invalid ftp reply '421 Timeout.'"
                             << failed + "the server is closing the connection (421 Timeout.)";
        QTest::newRow("450") << 0 << "/x"
                             << "ftp: invalid ftp reply '450 Busy'"
                             << failed +
                                    "the server cannot do it at the moment, try again later "
                                    "(450 Busy)";
        // Without the "ftp: " prefix the reply is still found, read and kept in brackets.
        QTest::newRow("501") << 0 << "/x"
                             << "invalid ftp reply '501 Bad path'"
                             << failed + "the server refused it (501 Bad path)";
        // A positive code such as 250 gets the "not expected" wording.
        QTest::newRow("positive reply") << 0 << "/x"
                                        << "ftp: invalid ftp reply '250 ok'"
                                        << failed +
                                               "the server answered in a way that was not "
                                               "expected (250 ok)";
        // Quotes inside the reply are the reply's; its lines read as one.
        QTest::newRow("several lines")
            << 0 << "/x"
            << "ftp: invalid ftp reply '550-'x' is a file\r\n550 it can't be opened'"
            << failed +
                   "the server says it does not exist or may not be opened (550-'x' is a "
                   "file 550 it can't be opened)";
        // When the text quotes no reply, the "ftp: " and "tls: " prefixes go and the rest is shown
        // as it is.
        QTest::newRow("no reply") << 0 << "/x"
                                  << "ftp: tls: read timed out" << failed + "read timed out";
        // A code with no words after it is still read, and shown alone in brackets.
        QTest::newRow("code alone") << 0 << "/x"
                                    << "ftp: invalid ftp reply '550'"
                                    << failed +
                                           "the server says it does not exist or may not "
                                           "be opened (550)";
        // A path is shown as it is, even with what looks like a placeholder.
        QTest::newRow("placeholder in path")
            << 0 << "/%2 and %1"
            << "ftp: invalid ftp reply '550 Gone'"
            << "The folder /%2 and %1 could not be opened: the server says it does not exist or "
               "may not be opened (550 Gone)";
        // The language 1 row maps the code in the same way, with its own wording and brackets
        // around the reply as the server sent it.
        QTest::newRow("zh 550") << 1 << "/x"
                                << "ftp: invalid ftp reply '550 No such file.'"
                                << QStringLiteral(
                                       "\u65e0\u6cd5\u6253\u5f00\u6587\u4ef6\u5939 /x\uff1a"
                                       "\u670d\u52a1\u5668\u8868\u793a\u8be5\u6587\u4ef6"
                                       "\u5939\u4e0d\u5b58\u5728\u6216\u65e0\u6743\u6253"
                                       "\u5f00\uff08550 No such file.\uff09");
    }
    void folderErrorTexts() {
        QFETCH(int, language);
        QFETCH(QString, path);
        QFETCH(QString, engineError);
        QFETCH(QString, shown);
        Translator::instance().setLanguage(language);
        // Per the rows, a reply of several lines joins into one, with its \r\n turned into a
        // space, and a path with "%1" or "%2" comes back unchanged. The language is set only
        // around this call.
        const QString text = ExplorerTab::folderErrorText(path, engineError);
        Translator::instance().setLanguage(0);
        QCOMPARE(text, shown);
    }

    // elapsed is the time since the start. The rows agree with a time left of elapsed × (100 -
    // percent) / percent, rounded up to whole seconds and written m:ss, or h:mm:ss from an hour
    // on.
    void timeLeft_data() {
        QTest::addColumn<int>("percent");
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<bool>("ended");
        QTest::addColumn<QString>("detail");
        // Uploading at 1.50 MB/s (the task() default).
        QTest::newRow("quarter in 10 s") << 25 << qint64(10000) << false << "1.50 MB/s, 0:30 left";
        // 10001 ms × 10 / 90 is about 1.11 s. It shows as 0:02, so part of a second counts as a
        // whole one.
        QTest::newRow("rounded up") << 90 << qint64(10001) << false << "1.50 MB/s, 0:02 left";
        // 60 s × 99 / 1 = 5940 s, which needs hours: 1:39:00.
        QTest::newRow("hours") << 1 << qint64(60000) << false << "1.50 MB/s, 1:39:00 left";
        // At 0% no estimate is possible, so the speed stands alone.
        QTest::newRow("nothing done yet") << 0 << qint64(5000) << false << "1.50 MB/s";
        QTest::newRow("pending") << -1 << qint64(0) << false << "1.50 MB/s";
        // An ended task shows no detail at all, not even its speed.
        QTest::newRow("ended") << 100 << qint64(5000) << true << "";
    }
    void timeLeft() {
        QFETCH(int, percent);
        QFETCH(qint64, elapsed);
        QFETCH(bool, ended);
        QFETCH(QString, detail);
        QCOMPARE(
            TaskTableModel::progressDetail(task("t", ended ? kEnded : kRunning, percent, elapsed)),
            detail);
    }

    // With the byte total known, the detail starts with the bytes done of it, and the time left
    // follows the bytes rather than the whole percentage.
    void bytesDetail_data() {
        // A total of -1 means the byte total is unknown.
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("percent");
        QTest::addColumn<qint64>("elapsed");
        QTest::addColumn<QString>("detail");
        // Binary units: these are the amounts the texts write as MB and GB.
        constexpr qint64 kMiB = qint64(1) << 20;
        constexpr qint64 kGiB = qint64(1) << 30;
        // By bytes a quarter is done after 10 s, so 30 s are left. Going by the 10% instead would
        // have given 1:30.
        QTest::newRow("quarter by bytes") << 256 * kMiB << kGiB << 10 << qint64(10000)
                                          << "256.00 MB of 1.00 GB, 1.50 MB/s, 0:30 left";
        // With the total unknown there is no byte part, and the time left follows the percentage
        // again.
        QTest::newRow("total unknown")
            << 5000LL << -1LL << 25 << qint64(10000) << "1.50 MB/s, 0:30 left";
        QTest::newRow("nothing done yet")
            << 0LL << kGiB << 0 << qint64(5000) << "0.00 B of 1.00 GB, 1.50 MB/s";
        // A month's milliseconds times gigabytes does not fit 64 bits as a product.
        QTest::newRow("large and slow") << 5 * kGiB << 10 * kGiB << 50 << qint64(2'592'000'000)
                                        << "5.00 GB of 10.00 GB, 1.50 MB/s, 720:00:00 left";
        // With every byte done no time left is shown, even though the percentage still says 99.
        QTest::newRow("all bytes done")
            << kGiB << kGiB << 99 << qint64(5000) << "1.00 GB of 1.00 GB, 1.50 MB/s";
    }
    void bytesDetail() {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(int, percent);
        QFETCH(qint64, elapsed);
        QFETCH(QString, detail);
        TaskInfo ti = task("t", kRunning, percent, elapsed);
        ti.bytesDone = done;
        ti.bytesTotal = total;
        QCOMPARE(TaskTableModel::progressDetail(ti), detail);
    }

    // A finished task shows how its file was checked: a mark beside the result and its words
    // in the tool tip, in the language of the report; a failure or an unchecked file has none.
    void finishedRowsShowTheCheck() {
        // A finished list that gets one record for each case, then is read back row by row.
        TaskExplorer finished(nullptr, TaskExplorer::Finished);
        const struct {
            int language;
            const char* verification;
            const char* error;
            QString shown;
            QString tip;
        } cases[] = {
            {0, "SHA-256", "", QStringLiteral("Finished"), QStringLiteral("Verified by SHA-256")},
            {0, "CRC-32", "", QStringLiteral("Finished"), QStringLiteral("Verified by CRC-32")},
            {0, "size", "", QStringLiteral("Finished"), QStringLiteral("Size checked")},
            {0, "skipped", "", QStringLiteral("Skipped"),
             QStringLiteral("Skipped: the target exists")},
            {0, "", "", QStringLiteral("Finished"), QString()},
            {0, "", "local: disk full", QStringLiteral("local: disk full"), QString()},
            {1, "SHA-256", "", QStringLiteral("\u5df2\u5b8c\u6210"),
             QStringLiteral("\u5df2\u901a\u8fc7 SHA-256 \u6821\u9a8c")},
            {1, "skipped", "", QStringLiteral("\u5df2\u8df3\u8fc7"),
             QStringLiteral("\u5df2\u8df3\u8fc7\uff1a\u76ee\u6807\u5df2\u5b58\u5728")},
        };
        // Ids are the row numbers, so each case lands in its own row and the second loop finds it
        // by the same number.
        int row = 0;
        for (const auto& c : cases) {
            // The language is set before each report and reset to 0 before reading. Rows of
            // language 1 must keep their texts, which shows that texts are fixed when the report
            // arrives.
            Translator::instance().setLanguage(c.language);
            TaskInfo ti = task(QString::number(row++), kEnded, 100, 5, QString::fromUtf8(c.error));
            ti.verification = QString::fromUtf8(c.verification);
            finished.update(ti);
        }
        Translator::instance().setLanguage(0);
        row = 0;
        for (const auto& c : cases) {
            // Column 5 holds the result.
            const QModelIndex result = finished.model()->index(row++, 5);
            QCOMPARE(result.data().toString(), c.shown);
            // A case with no tip must have no check mark. The tool tip of a failure row is left
            // unchecked, so only rows without an error must lack one.
            if (c.tip.isEmpty()) {
                QVERIFY(!result.data(Qt::DecorationRole).isValid());
                if (QString::fromUtf8(c.error).isEmpty())
                    QVERIFY(!result.data(Qt::ToolTipRole).isValid());
            } else {
                QCOMPARE(result.data(Qt::ToolTipRole).toString(), c.tip);
                QVERIFY(!result.data(Qt::DecorationRole).value<QIcon>().isNull());
            }
        }
    }

    // Fields are split on ';' as name;isDir;size;modified, with an optional fifth field. A line of
    // fewer than four fields is skipped and returned in skipped. The empty line is dropped without
    // being reported.
    void listingText() {
        QStringList skipped;
        const auto entries = parseListing(QStringLiteral("docs;true;0;2024-05-01 10:00\r\n\r\n"
                                                         "a.txt;false;1536;2024-05-02 11:00\r\n"
                                                         "short;false;3\r\n"
                                                         "b.bin;false;12x;2024-05-03;extra\r\n"
                                                         "semi;colon;false;1;t\r\n"
                                                         "../../.profile;false;1;t\r\n"
                                                         "a/b;false;1;t\r\n"
                                                         "..;true;0;t\r\n"
                                                         ";false;1;t\r\n"
                                                         "bin;false;7;t;link\r\n"),
                                          1, 2, &skipped);
        // "semi" keeps only the first field as its name. The other fields move up by one, so isDir
        // is read from "colon".
        QCOMPARE(names(entries), (QStringList{"docs", "a.txt", "b.bin", "semi", "bin"}));
        // Names that would lead outside the folder on show are not entries.
        QCOMPARE(skipped, (QStringList{"short;false;3", "../../.profile;false;1;t", "a/b;false;1;t",
                                       "..;true;0;t", ";false;1;t"}));
        // "true" marks a folder.
        QVERIFY(entries[0].isDir);
        QCOMPARE(entries[1].size, 1536u);
        // 1536 shows as "1.50 KB", the text formatFileSize gives for format 1 with 2 places.
        QCOMPARE(entries[1].sizeText, QStringLiteral("1.50 KB"));
        QCOMPARE(entries[1].modified, QStringLiteral("2024-05-02 11:00"));
        // "12x" does not parse. The size becomes 0 and the line is kept.
        QCOMPARE(entries[2].size, 0u);  // not a number
        QCOMPARE(entries[2].modified, QStringLiteral("2024-05-03"));
        QVERIFY(!entries[3].isDir);   // "colon" is not "true"
        // Only the exact word "link" in the fifth field marks a link, and a link is not read as a
        // folder.
        QVERIFY(!entries[2].isLink);  // "extra" is not "link"
        QVERIFY(entries[4].isLink);
        QVERIFY(!entries[4].isDir);
    }

    // By the row names, column 1 is name, 2 date, 3 type and 4 size. Order 0 is ascending and 1
    // descending.
    void sorting_data() {
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("order");
        QTest::addColumn<QStringList>("expected");
        using S = QStringList;
        // ".." stays first in every order. Ascending puts folders before files, with names
        // compared without case.
        QTest::newRow("name asc") << 1 << 0 << S{"..", "B", "c", "a.txt", "A.txt", "z"};
        // Descending reverses everything after "..", so the files come before the folders.
        QTest::newRow("name desc") << 1 << 1 << S{"..", "z", "a.txt", "A.txt", "c", "B"};
        QTest::newRow("type asc") << 3 << 0 << S{"..", "B", "c", "a.txt", "A.txt", "z"};
        // Folders count as size 0 and come first. The files follow by size: 1, 20, 300.
        QTest::newRow("size asc") << 4 << 0 << S{"..", "B", "c", "A.txt", "z", "a.txt"};
        QTest::newRow("size desc") << 4 << 1 << S{"..", "a.txt", "z", "A.txt", "c", "B"};
        // By date the folders (2023-01, 2023-05) come before the files (2024-01, 2024-02,
        // 2024-03).
        QTest::newRow("date asc") << 2 << 0 << S{"..", "c", "B", "a.txt", "z", "A.txt"};
        QTest::newRow("date desc") << 2 << 1 << S{"..", "A.txt", "z", "a.txt", "B", "c"};
    }
    void sorting() {
        QFETCH(int, column);
        QFETCH(int, order);
        QFETCH(QStringList, expected);
        // FileEntry::parent() is the ".." entry.
        std::vector<FileEntry> entries = {FileEntry::parent(),    file("z", 20, "2024-02"),
                                          folder("c", "2023-01"), file("a.txt", 300, "2024-01"),
                                          folder("B", "2023-05"), file("A.txt", 1, "2024-03")};
        MyFileTableModel::sortEntries(entries, column, Qt::SortOrder(order));
        // Names that differ only in case compare equal: either order of the pair is right.
        QStringList got = names(entries);
        const qsizetype i = got.indexOf(QStringLiteral("a.txt"));
        const qsizetype j = got.indexOf(QStringLiteral("A.txt"));
        // By name and type the pair must sit side by side. The swap tries the other order and
        // undoes itself if that does not match, so the last compare accepts either order.
        if (column == 1 || column == 3) {
            QCOMPARE(qAbs(i - j), 1);
            got.swapItemsAt(std::min(i, j), std::min(i, j) + 1);
            if (got != expected)
                got.swapItemsAt(std::min(i, j), std::min(i, j) + 1);
        }
        QCOMPARE(got, expected);
    }

    void tableSortsByHeaderAndKeepsTheColumnForTheNextListing() {
        MyFileExplorer explorer;
        // The tester watches the table's model through every sort and listing below.
        QAbstractItemModelTester tester(explorer.table()->model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // A new listing is sorted by the current column, by default name ascending with folders
        // first, so "dir" comes right after "..".
        explorer.showEntries(
            {FileEntry::parent(), file("big", 900), folder("dir"), file("small", 1)});
        QCOMPARE(names(explorer.entries()), (QStringList{"..", "dir", "big", "small"}));
        // A persistent index on "small" (row 3, name column) shows whether sorting moves indexes
        // with their rows.
        QPersistentModelIndex small(explorer.table()->model()->index(3, 1));
        QHeaderView* header = explorer.table()->horizontalHeader();
        explorer.table()->selectRow(1);
        // Setting the indicator does what a header click would. Size descending puts the files,
        // largest first, before the folder.
        header->setSortIndicator(4, Qt::DescendingOrder);
        QCOMPARE(names(explorer.entries()), (QStringList{"..", "big", "small", "dir"}));
        QCOMPARE(small.row(), 2);  // persistent indexes follow their rows
        QCOMPARE(small.data().toString(), QStringLiteral("small"));
        QCOMPARE(explorer.table()->model()->index(1, 1).data().toString(), QStringLiteral("big"));
        // A new order clears the selection.
        QCOMPARE(explorer.table()->selectedRow(), -1);  // a new order: nothing selected
        // The icon column has no order: nothing changes, the indicator stays on size and the
        // next listing keeps size.
        explorer.table()->selectRow(1);
        // Column 0 is the icon column. Asking to sort by it changes nothing, the selection
        // included.
        header->setSortIndicator(0, Qt::AscendingOrder);
        QCOMPARE(names(explorer.entries()), (QStringList{"..", "big", "small", "dir"}));
        QCOMPARE(header->sortIndicatorSection(), 4);
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        QCOMPARE(explorer.table()->fileModel()->sortColumn(), 4);
        QCOMPARE(explorer.table()->selectedRow(), 1);
        // The next listing keeps size descending: "b" (2 bytes) comes before "a" (1 byte).
        explorer.showEntries({file("a", 1), file("b", 2)});
        QCOMPARE(names(explorer.entries()), (QStringList{"b", "a"}));
        // Type and size cells: folders show no size.
        explorer.showEntries({folder("d")});
        // Column 3 names the type. A folder's size cell, column 4, holds no data at all, not even
        // an empty string.
        QCOMPARE(explorer.table()->model()->index(0, 3).data().toString(),
                 QStringLiteral("Folder"));
        QVERIFY(!explorer.table()->model()->index(0, 4).data().isValid());
    }

    // The model sorts itself, with or without a view, and keeps its order for the next rows.
    void fileModelSortsItself() {
        // A model with no view, to show that sorting does not need a header.
        MyFileTableModel model;
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy layouts(&model, &QAbstractItemModel::layoutChanged);
        // The default order is name ascending with folders first: "..", "d", "a", "b".
        model.setEntries({FileEntry::parent(), file("b", 2), folder("d"), file("a", 9)});
        QCOMPARE(names(model.entries()), (QStringList{"..", "d", "a", "b"}));
        const struct {
            int column;
            Qt::SortOrder order;
            QStringList expected;
            // layouts is a running total, so an ignored step is one where it stays the same.
            int layouts;  // layout changes announced so far
        } steps[] = {
            {MyFileTableModel::SizeColumn, Qt::DescendingOrder, {"..", "a", "b", "d"}, 1},
            {MyFileTableModel::SizeColumn, Qt::DescendingOrder, {"..", "a", "b", "d"}, 1},
            {MyFileTableModel::IconColumn, Qt::AscendingOrder, {"..", "a", "b", "d"}, 1},
            {-1, Qt::AscendingOrder, {"..", "a", "b", "d"}, 1},
            {MyFileTableModel::ColumnCount, Qt::AscendingOrder, {"..", "a", "b", "d"}, 1},
            {MyFileTableModel::NameColumn, Qt::DescendingOrder, {"..", "b", "a", "d"}, 2},
        };
        for (const auto& step : steps) {
            model.sort(step.column, step.order);
            QCOMPARE(names(model.entries()), step.expected);
            QCOMPARE(layouts.size(), step.layouts);
        }
        QCOMPARE(model.sortColumn(), MyFileTableModel::NameColumn);
        QCOMPARE(model.sortOrder(), Qt::DescendingOrder);
        // New entries take the stored order, name descending: "y" before "x".
        model.setEntries({file("x", 1), file("y", 1)});
        QCOMPARE(names(model.entries()), (QStringList{"y", "x"}));
    }

    // A date and time and the column's title fit on one line at any width and in either
    // language, rather than wrapping onto two lines or being cut.
    void dateColumnFitsItsText() {
        // Both languages at four window widths. A new explorer is made each time, so each one is
        // laid out from scratch.
        for (const int language : {0, 1}) {
            Translator::instance().setLanguage(language);
            for (const int width : {480, 700, 1000, 1400}) {
                MyFileExplorer explorer;
                explorer.resize(width, 400);
                explorer.show();
                QVERIFY(QTest::qWaitForWindowExposed(&explorer));
                // A date with seconds, the long form the column must hold.
                explorer.showEntries(
                    {FileEntry::parent(), file("report.pdf", 716800, "2026/12/17 22:09:34")});
                MyFileTable* table = explorer.table();
                QHeaderView* header = table->horizontalHeader();
                // The width the header actually gave the Modified column.
                const int shown = header->sectionSize(MyFileTable::ModifiedColumn);
                const QString where =
                    QStringLiteral("language %1, width %2: %3").arg(language).arg(width).arg(shown);
                QVERIFY2(!table->wordWrap(), qPrintable(where));
                // What the cells need, as the view itself measures them.
                const QAbstractItemView* view = table;
                // sizeHintForColumn is the widest need of the cells, as the view measures them.
                // sectionSizeHint is what the header title needs.
                QVERIFY2(shown >= view->sizeHintForColumn(MyFileTable::ModifiedColumn),
                         qPrintable(where));
                QVERIFY2(shown >= header->sectionSizeHint(MyFileTable::ModifiedColumn),
                         qPrintable(where));
                // The name column keeps at least the share of the others.
                QVERIFY2(header->sectionSize(MyFileTable::NameColumn) >=
                             header->sectionSize(MyFileTable::TypeColumn),
                         qPrintable(where));
            }
        }
        Translator::instance().setLanguage(0);
    }

    void iconsAreCachedBySuffixAsWritten() {
        MyFileIconProvider& icons = MyFileIconProvider::instance();
        // The provider is shared, so the count is read first and only the growth is checked.
        const int before = icons.cachedSuffixCount();
        QVERIFY(!icons.iconForFileName(QStringLiteral("a.txt")).isNull());
        QVERIFY(!icons.iconForFileName(QStringLiteral("b.TXT")).isNull());
        QVERIFY(!icons.iconForFileName(QStringLiteral("c.txt")).isNull());
        QVERIFY(!icons.iconForFileName(QStringLiteral("noext")).isNull());
        QVERIFY(!icons.folderIcon().isNull());
        // "txt" and "TXT" are cached as two suffixes. "c.txt" reuses the first, and neither
        // "noext" nor the folder icon adds one, so the count grows by 2.
        QCOMPARE(icons.cachedSuffixCount(), before + 2);
    }

    void history() {
        MyFileExplorer explorer;
        // showContentOfDirectory is the request for a listing. setCurrentPath is what a listing's
        // arrival does, so each call below plays a finished navigation.
        QSignalSpy asked(&explorer, &MyFileExplorer::showContentOfDirectory);
        explorer.setCurrentPath(QStringLiteral("/"));
        explorer.setCurrentPath(QStringLiteral("/a"));
        explorer.setCurrentPath(QStringLiteral("/a"));  // current: nothing added
        explorer.setCurrentPath(QStringLiteral("/b"));
        // A repeat of the current path added nothing, so three entries.
        QCOMPARE(explorer.history(), (QStringList{"/", "/a", "/b"}));
        // Going back only asks for "/a". The next line plays the listing's arrival.
        explorer.historyGoBackCallback();
        QCOMPARE(asked.takeFirst()[0].toString(), QStringLiteral("/a"));
        explorer.setCurrentPath(QStringLiteral("/a"));  // the listing arrives
        explorer.setCurrentPath(QStringLiteral("/c"));  // forward part discarded
        QCOMPARE(explorer.history(), (QStringList{"/", "/a", "/c"}));
        // After "/c" replaced "/b" the current entry is the last of three.
        QCOMPARE(explorer.historyIndex(), 2);
        explorer.historyForwardCallback();  // nothing ahead
        QVERIFY(asked.isEmpty());

        // Eleven distinct visits: back ten times; a twelfth: nine times.
        MyFileExplorer many;
        // "/0" to "/10" make eleven entries, with the current one at index 10.
        for (int i = 0; i < 11; ++i)
            many.setCurrentPath(QStringLiteral("/%1").arg(i));
        QCOMPARE(many.historyIndex(), 10);
        // A twelfth visit drops the two oldest. Ten are left, "/2" first, and the current one at
        // index 9.
        many.setCurrentPath(QStringLiteral("/11"));
        QCOMPARE(many.history().size(), 10);
        QCOMPARE(many.historyIndex(), 9);
        QCOMPARE(many.history().first(), QStringLiteral("/2"));

        // Buttons: disabled while loading, home only away from the root.
        auto* home = many.findChildren<QToolButton*>().at(3);
        QVERIFY(home->isEnabled());
        // While a listing loads, the button is disabled. hideLoading enables it again.
        many.showLoading();
        QVERIFY(!home->isEnabled());
        many.hideLoading();
        QVERIFY(home->isEnabled());
        // An explorer with no path set has its home button disabled.
        MyFileExplorer fresh;
        QVERIFY(!fresh.findChildren<QToolButton*>().at(3)->isEnabled());
    }

    // Actions are compared by text. always lists those shown for any selection that brings up a
    // menu.
    void contextMenuFollowsTheSelection_data() {
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<QStringList>("visible");
        using S = QStringList;
        const S always{"Create folder", "Refresh", "Upload Folder", "Upload File"};
        QTest::newRow("nothing") << S{} << always;
        // Only a single folder adds "Open". "Rename" comes only with a single item.
        QTest::newRow("one folder")
            << S{"dir"} << always + S{"Open", "Download", "Download to ...", "Delete", "Rename"};
        QTest::newRow("one file") << S{"f"}
                                  << always + S{"Download", "Download to ...", "Delete", "Rename"};
        QTest::newRow("two") << S{"dir", "f"}
                             << always + S{"Download", "Download to ...", "Delete"};
        // ".." with a file gets the same actions as two items.
        QTest::newRow("parent with a file")
            << S{"..", "f"} << always + S{"Download", "Download to ...", "Delete"};
        // ".." alone gives no menu at all, so the list of shown actions stays empty.
        QTest::newRow("parent alone: no menu") << S{".."} << S{};
    }
    void contextMenuFollowsTheSelection() {
        QFETCH(QStringList, selected);
        QFETCH(QStringList, visible);
        FileExplorer explorer;
        explorer.showEntries({FileEntry::parent(), folder("dir"), file("f", 1)});
        // Each named entry is found in the explorer's own order and its whole row added to the
        // selection, so earlier rows stay selected.
        for (const QString& name : selected) {
            const auto& entries = explorer.entries();
            const auto it = std::find_if(entries.begin(), entries.end(),
                                         [&](const FileEntry& e) { return e.name == name; });
            explorer.table()->selectionModel()->select(
                explorer.table()->model()->index(static_cast<int>(it - entries.begin()), 1),
                QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        auto* menu = explorer.findChild<QMenu*>();
        // The same cell is passed each time. Rows "nothing" and "parent alone" differ only in the
        // selection, so the selection decides the menu.
        explorer.showContextMenuCallback(0, 1, QPoint(10, 10));
        QStringList shown;
        // A menu that never opened counts as showing no actions.
        if (menu->isVisible()) {
            for (QAction* action : menu->actions())
                if (action->isVisible() && !action->isSeparator())
                    shown << action->text();
        }
        menu->hide();
        // Both lists are sorted, so the order of the actions is not checked.
        std::sort(shown.begin(), shown.end());
        std::sort(visible.begin(), visible.end());
        QCOMPARE(shown, visible);
    }

    void remotePaths() {
        // At the root the join adds no second slash, and the parent of a top-level path is "/".
        QCOMPARE(FileExplorer::joinPath("/", "a"), QStringLiteral("/a"));
        QCOMPARE(FileExplorer::joinPath("/a", "b"), QStringLiteral("/a/b"));
        QCOMPARE(FileExplorer::parentPath("/a/b"), QStringLiteral("/a"));
        QCOMPARE(FileExplorer::parentPath("/a"), QStringLiteral("/"));
    }

    void queuedTasksThrottleAndLeave() {
        TaskExplorer queued(nullptr, TaskExplorer::Queued);
        QAbstractItemModelTester tester(queued.model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Every dataChanged from the queued model is counted, so a repaint held back shows as no
        // signal.
        QSignalSpy changed(queued.model(), &QAbstractItemModel::dataChanged);
        queued.update(task("t1", kRunning, 40, 0));
        // The signals from adding the row are cleared, so only the updates that follow are
        // counted.
        changed.clear();
        // Within 300 ms and with no change in percent, nothing is announced, and the duration cell
        // keeps the first update's "0 ms".
        queued.update(task("t1", kRunning, 40, 100));
        queued.update(task("t1", kRunning, 40, 300));
        QCOMPARE(changed.size(), 0);
        QCOMPARE(cellText(queued, 0, 4), QStringLiteral("0 ms"));
        // A change of percent is shown at once, at 350 ms.
        queued.update(task("t1", kRunning, 41, 350));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(queued.model()->index(0, 5).data().toInt(), 41);
        // 41% in 350 ms leaves 350 × 59 / 41, about 504 ms, rounded up to "0:01".
        QCOMPARE(queued.model()->index(0, 5).data(MyTableViewModel::DetailRole).toString(),
                 QStringLiteral("1.50 MB/s, 0:01 left"));
        // The bar is painted from the task list's own model, as from a table's cell store.
        auto* style = new RecordingStyle;
        // The task table gets the recording style, so the check below sees the bar that the list's
        // own model gives.
        queued.table()->setStyle(style);
        queued.resize(800, 200);
        queued.grab();
        QVERIFY(style->bars > 0);
        QCOMPARE(style->progress, 41);
        queued.table()->setStyle(nullptr);
        delete style;
        queued.update(task("t1", kRunning, 41, 1350));  // a second later: shown though unchanged
        QCOMPARE(changed.size(), 2);
        // 1350 ms shows as "1 s".
        QCOMPARE(cellText(queued, 0, 4), QStringLiteral("1 s"));
        queued.update(task("t2", kEnded, 100, 10));  // finished at once: no queued row
        QCOMPARE(queued.model()->rowIds(), QStringList{"t1"});
        // Ending removes the task's row from the queued list.
        queued.update(task("t1", kEnded, 100, 2000));
        QCOMPARE(queued.table()->rowCount(), 0);
        QVERIFY(queued.model()->rowIds().isEmpty());
    }

    void finishedTasksKeepRowsInStep() {
        TaskExplorer finished(nullptr, TaskExplorer::Finished);
        QAbstractItemModelTester tester(finished.model(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        finished.update(task("a", kEnded, 100, 1000));
        // 1999 ms shows "1 s" while 1000 ms stays "1000 ms", so whole seconds are cut down, not
        // rounded.
        finished.update(task("b", kEnded, 100, 1999, QStringLiteral("ftp: 550 denied")));
        finished.update(task("c", kEnded, 100, 5));
        const struct {
            int row, column;
            const char* text;
        } cells[] = {
            {0, 4, "1000 ms"},
            {1, 4, "1 s"},
            {0, 5, "Finished"},
            {1, 5, "ftp: 550 denied"},
        };
        for (const auto& c : cells)
            QCOMPARE(cellText(finished, c.row, c.column), QString::fromUtf8(c.text));
        const QModelIndex error = finished.model()->index(1, 5);
        // A failure's text takes the palette's error colour. The finished row has no foreground
        // value.
        QCOMPARE(error.data(Qt::ForegroundRole).value<QColor>(),
                 colours::error(finished.palette()));
        QVERIFY(!finished.model()->index(0, 5).data(Qt::ForegroundRole).isValid());

        // Removing the first record: the engine does not know this session, so the failure is
        // shown, and the record is gone all the same.
        finished.table()->selectRow(0);
        // shown holds the text of the message box the handler answers.
        QString shown;
        // remove() shows a modal box. The handler answers the next one, so the test does not
        // block.
        answerNextMessageBox([&](QMessageBox* box) {
            shown = box->text();
            press(box, QMessageBox::Ok);
        });
        // remove() works on the selected row, "a".
        finished.remove();
        QCOMPARE(shown, QStringLiteral("Failed to remove the task: invalid session name"));
        QCOMPARE(finished.model()->rowIds(), (QStringList{"b", "c"}));
        // A report for a known id updates its row in place: "c" stays row 1 and shows "7 ms".
        finished.update(task("c", kEnded, 100, 7));
        QCOMPARE(cellText(finished, 1, 4), QStringLiteral("7 ms"));
        QCOMPARE(finished.table()->rowCount(), 2);

        // removeAll also shows a box, answered with Ok.
        answerNextMessageBox([](QMessageBox* box) { press(box, QMessageBox::Ok); });
        finished.removeAll();
        QCOMPARE(finished.table()->rowCount(), 0);
        // After removeAll a new record starts again at row 0.
        finished.update(task("d", kEnded, 100, 1));
        QCOMPARE(finished.model()->rowIds(), QStringList{"d"});
        // Column 2 is the remote path.
        QCOMPARE(cellText(finished, 0, 2), QStringLiteral("/d"));
    }

    // The selected task stays selected while the rows around it come and go.
    void taskSelectionFollowsItsTask() {
        // Both list kinds go through the same steps.
        for (const TaskExplorer::Kind kind : {TaskExplorer::Queued, TaskExplorer::Finished}) {
            TaskExplorer list(nullptr, kind);
            const TaskState state = kind == TaskExplorer::Queued ? kRunning : kEnded;
            for (const char* id : {"a", "b", "c"})
                list.update(task(QString::fromUtf8(id), state, 10, 5));
            // Row 2 is "c".
            list.table()->selectRow(2);
            if (kind == TaskExplorer::Queued) {
                // Ending a task takes its row out of the queued list, which is how "a" leaves this
                // kind.
                list.update(task("a", kEnded, 100, 9));  // leaves the queued list
            } else {
                // In the finished list "a" leaves by direct removal from the model.
                list.model()->removeTask(0);
            }
            // "d" is added at the end. Then "c" is updated 2000 ms in, past the throttle, so its
            // row really changes.
            list.update(task("d", state, 10, 5));
            list.update(task("c", state, 20, 2000));
            QCOMPARE(list.model()->rowIds(), (QStringList{"b", "c", "d"}));
            // The selection moved with "c" to row 1.
            QCOMPARE(list.table()->selectedRow(), 1);
            QCOMPARE(list.model()->taskIdAt(list.table()->selectedRow()), QStringLiteral("c"));
        }
    }

    // A user at the end of the finished list sees new records; one reading older ones is not
    // moved.
    void finishedListFollowsNewRowsOnlyFromTheEnd() {
        TaskExplorer finished(nullptr, TaskExplorer::Finished);
        finished.resize(800, 200);
        finished.show();
        QScrollBar* bar = finished.table()->verticalScrollBar();
        int n = 0;
        // Each add runs pending events, so any scrolling the list does after an insertion has
        // happened before the next check.
        auto add = [&] {
            finished.update(task(QStringLiteral("t%1").arg(n++), kEnded, 100, 5));
            QCoreApplication::processEvents();
        };
        for (int i = 0; i < 30; ++i)
            add();
        // Thirty rows overflow a 200-pixel list, so there is room to scroll.
        QVERIFY(bar->maximum() > 0);
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), 5000);
        // Scrolled to the top, a new row must not move the view.
        bar->setValue(0);
        add();
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), 0);
        // Back at the bottom, the view follows the next row.
        bar->setValue(bar->maximum());
        add();
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), 5000);
        // The newest row is at the end and lies within the viewport.
        const QModelIndex last = finished.model()->index(n - 1, 1);
        QVERIFY(
            finished.table()->viewport()->rect().intersects(finished.table()->visualRect(last)));
    }

    // A finished task the user cancelled shows "Cancelled" in the normal colour, a failure its
    // error in the error colour.
    void cancelledTasksAreNoFailures() {
        TaskExplorer finished(nullptr, TaskExplorer::Finished);
        // The engine's error text for an aborted transfer.
        const QString abort = QStringLiteral("ftp: download file is interrupt by 'ABOR'");
        const struct {
            int language;
            const char* id;
            int percent;
            bool failed;     // the engine ended it with an error
            bool cancelled;  // the user asked for it
            QString shown;
            bool red;
        } cases[] = {
            {0, "a", 40, true, true, QStringLiteral("Cancelled"), false},
            {0, "b", 40, true, false, abort, true},
            // Ended well before the cancel took.
            {0, "c", 100, false, true, QStringLiteral("Finished"), false},
            // The text is the language's at the time of the report.
            {1, "d", 40, true, true, QStringLiteral("\u5df2\u53d6\u6d88"), false},
            {1, "e", 100, false, false, QStringLiteral("\u5df2\u5b8c\u6210"), false},
        };
        for (const auto& c : cases) {
            Translator::instance().setLanguage(c.language);
            // The second argument tells update that the user asked for the cancel.
            finished.update(
                task(QString::fromUtf8(c.id), kEnded, c.percent, 5, c.failed ? abort : QString()),
                c.cancelled);
        }
        Translator::instance().setLanguage(0);
        for (int row = 0; row < static_cast<int>(std::size(cases)); ++row) {
            const auto& c = cases[row];
            QCOMPARE(cellText(finished, row, 5), c.shown);
            // The normal colour means no ForegroundRole value. Only failures get one.
            const QVariant colour = finished.model()->index(row, 5).data(Qt::ForegroundRole);
            if (c.red)
                QCOMPARE(colour.value<QColor>(), colours::error(finished.palette()));
            else
                QVERIFY(!colour.isValid());
        }
    }

    // Texts a cell cuts off are shown whole in a tool tip; texts that fit get none.
    void cutOffTextsHaveToolTips() {
        MyTableView view;
        view.setColumnCount(2);
        view.setRowCount(1);
        const QString longName = QStringLiteral("a-rather-long-file-name-that-does-not-fit.tar.gz");
        view.setItemValue(0, 0, longName);
        view.setItemValue(0, 1, QStringLiteral("ok"));
        view.resize(400, 100);
        // At 80 pixels the long name is cut off. At 200 pixels "ok" fits.
        view.setColumnWidth(0, 80);
        view.setColumnWidth(1, 200);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const struct {
            int column;
            QString tip;
        } cases[] = {{1, QString()}, {0, longName}};
        for (const auto& c : cases) {
            const QRect cell = view.visualRect(view.store()->index(0, c.column));
            QHelpEvent help(QEvent::ToolTip, cell.center(),
                            view.viewport()->mapToGlobal(cell.center()));
            QApplication::sendEvent(view.viewport(), &help);
            // For a cell that fits, the check is only that its own text is not the tip.
            if (c.tip.isEmpty())
                QVERIFY(QToolTip::text() != QStringLiteral("ok"));
            else
                QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), c.tip, 5000);
            // The tip is hidden before the next cell, so a tip from one cell cannot pass for
            // another's.
            QToolTip::hideText();
        }
    }

    // The path field: what a typed text opens.
    void typedPaths_data() {
        // typed is the field's text, current the folder on show, and path what typedPath returns.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("path");
        QTest::newRow("absolute") << "/docs/deep"
                                  << "/a"
                                  << "/docs/deep";
        QTest::newRow("trailing slash") << "/docs/"
                                        << "/a"
                                        << "/docs";
        QTest::newRow("relative") << "sub"
                                  << "/a"
                                  << "/a/sub";
        QTest::newRow("relative at root") << "sub"
                                          << "/"
                                          << "/sub";
        QTest::newRow("up") << ".."
                            << "/a/b"
                            << "/a";
        // Going above the root stops at "/".
        QTest::newRow("above root") << "../../.."
                                    << "/a"
                                    << "/";
        QTest::newRow("above root, then down") << "/../../x"
                                               << "/"
                                               << "/x";
        // Only a whole ".." part goes up. "..x" and "y." are names.
        QTest::newRow("dots in a name") << "/..x/y."
                                        << "/"
                                        << "/..x/y.";
        // Empty parts from doubled slashes are dropped, and spaces around the text are trimmed.
        QTest::newRow("doubled slashes") << "//x//y"
                                         << "/"
                                         << "/x/y";
        QTest::newRow("spaces around") << "  /x  "
                                       << "/"
                                       << "/x";
        // A blank field gives an empty path.
        QTest::newRow("blank") << "   "
                               << "/a"
                               << "";
    }
    void typedPaths() {
        QFETCH(QString, typed);
        QFETCH(QString, current);
        QFETCH(QString, path);
        QCOMPARE(MyFileExplorer::typedPath(typed, current), path);
    }

    void pathFieldAndNavigationKeys() {
        MyFileExplorer explorer;
        explorer.resize(600, 400);
        explorer.show();
        explorer.activateWindow();
        // Key presses need the window to be active.
        QVERIFY(QTest::qWaitForWindowActive(&explorer));
        QSignalSpy asked(&explorer, &MyFileExplorer::showContentOfDirectory);
        auto* field = explorer.findChild<QLineEdit*>(QStringLiteral("path"));
        QVERIFY(field && !field->isReadOnly());
        // Two visits give both back and up somewhere to go.
        explorer.setCurrentPath(QStringLiteral("/a"));
        explorer.setCurrentPath(QStringLiteral("/a/b"));

        // Typed text does not change the folder on show until its listing comes; Escape puts
        // the shown folder back.
        field->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(field->hasFocus(), 5000);
        field->setText(QStringLiteral("c"));
        // Typing alone leaves the current path as it was.
        QCOMPARE(explorer.currentPath(), QStringLiteral("/a/b"));
        QTest::keyClick(field, Qt::Key_Escape);
        QCOMPARE(field->text(), QStringLiteral("/a/b"));
        field->setText(QStringLiteral("c"));
        // Return resolves "c" against "/a/b" and asks for the result once.
        QTest::keyClick(field, Qt::Key_Return);
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked.last()[0].toString(), QStringLiteral("/a/b/c"));
        // typedPathFailed answers false for a path that was not typed. For the typed one it
        // answers true and puts the shown folder back in the field.
        QVERIFY(!explorer.typedPathFailed(QStringLiteral("/other")));
        QVERIFY(explorer.typedPathFailed(QStringLiteral("/a/b/c")));
        QCOMPARE(field->text(), QStringLiteral("/a/b"));

        // Buttons carry their keys in their tool tips.
        const std::pair<const char*, const char*> tips[] = {{"back", "Back (Alt+Left)"},
                                                            {"forward", "Forward (Alt+Right)"},
                                                            {"refresh", "Refresh (F5)"}};
        // Each button is found by object name and its tool tip compared whole.
        for (auto [name, tip] : tips)
            QCOMPARE(explorer.findChild<QToolButton*>(QLatin1String(name))->toolTip(),
                     QString::fromUtf8(tip));
        // The home button must have a tool tip, but its text is not compared.
        QVERIFY(!explorer.findChild<QToolButton*>(QStringLiteral("home"))->toolTip().isEmpty());

        const struct {
            QWidget* target;
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            QString expected;
        } keys[] = {
            {explorer.table(), Qt::Key_Up, Qt::AltModifier, "/a"},
            {explorer.table(), Qt::Key_Backspace, Qt::NoModifier, "/a"},
            {explorer.table(), Qt::Key_Left, Qt::AltModifier, "/a"},
            {field, Qt::Key_Up, Qt::AltModifier, "/a"},
        };
        // The spy is cleared for each key. From "/a/b", up (Alt+Up, Backspace) and back (Alt+Left)
        // both lead to "/a".
        for (const auto& k : keys) {
            asked.clear();
            k.target->setFocus();
            QTRY_VERIFY_WITH_TIMEOUT(k.target->hasFocus(), 5000);
            QTest::keyClick(k.target, k.key, k.modifiers);
            QCOMPARE(asked.size(), 1);
            QCOMPARE(asked.last()[0].toString(), k.expected);
        }
        // Backspace in the field edits the text, it does not go up.
        asked.clear();
        field->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(field->hasFocus(), 5000);
        field->setText(QStringLiteral("/a/b"));
        // The cursor goes to the end, so Backspace takes off the last character.
        field->end(false);
        QTest::keyClick(field, Qt::Key_Backspace);
        QCOMPARE(asked.size(), 0);
        QCOMPARE(field->text(), QStringLiteral("/a/"));
        // Ctrl+L from the table selects the field's text.
        explorer.table()->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(explorer.table()->hasFocus(), 5000);
        // Ctrl+L on the table moves the focus to the field.
        QTest::keyClick(explorer.table(), Qt::Key_L, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(field->hasFocus(), 5000);
        // The whole text is selected, ready to be typed over.
        QCOMPARE(field->selectedText(), field->text());
    }

    void taskMenuOffersRemoveAllOnEmptyArea() {
        TaskExplorer queued(nullptr, TaskExplorer::Queued);
        queued.resize(800, 300);
        queued.show();
        // One row at the top leaves an empty area below it.
        queued.update(task("t", kRunning, 5, 0));
        auto* menu = queued.findChild<QMenu*>();
        // The signal is emitted directly. At y = 250 in a 300-pixel list no row lies under the
        // point, so the menu offers only "Cancel All".
        queued.customContextMenuRequested(QPoint(10, 250));
        QCOMPARE(menu->actions().size(), 1);
        QCOMPARE(menu->actions()[0]->text(), QStringLiteral("Cancel All"));
        menu->hide();
        const QRect first = queued.table()->visualRect(queued.model()->index(0, 1));
        // On a row the menu has three actions.
        queued.customContextMenuRequested(first.center());
        QCOMPARE(menu->actions().size(), 3);
        menu->hide();
        // The paths share what the fixed columns leave, after the progress column has taken
        // room for its bar with the speed and time left beside it.
        const QHeaderView* header = queued.table()->horizontalHeader();
        // 800 - 416 leaves 384 pixels for columns 1, 2 and 5 together.
        const int free = 800 - 416;
        // The two path columns get equal widths.
        QCOMPARE(header->sectionSize(1), header->sectionSize(2));
        QVERIFY(qAbs(header->sectionSize(1) + header->sectionSize(2) + header->sectionSize(5) -
                     free) <= 1);
        const int detail = queued.table()->fontMetrics().horizontalAdvance(
            QStringLiteral("999.99 MB/s, 00:00:00 left"));
        // The progress column needs 64 pixels of bar plus the widest detail text, unless that
        // would leave the two paths less than 200 together.
        QVERIFY2(header->sectionSize(5) >= std::min(64 + detail, free - 200),
                 qPrintable(QString::number(header->sectionSize(5))));
        // Finished tasks have no bar: three equal shares.
        TaskExplorer finished(nullptr, TaskExplorer::Finished);
        finished.resize(800, 300);
        finished.show();
        // Without a bar the three columns share 384 equally: 128 each.
        QCOMPARE(finished.table()->horizontalHeader()->sectionSize(1), free / 3);
        QCOMPARE(finished.table()->horizontalHeader()->sectionSize(5), free / 3);
    }

    void refreshRule_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QString>("remote");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("refresh");
        const struct {
            const char* name;
            TaskKind kind;
            bool running;
            const char *remote, *error, *shown;
            bool refresh;
        } cases[] = {
            {"file upload in /a", TaskKind::UploadFile, false, "/a/b.txt", "", "/a", true},
            {"file upload, root shown", TaskKind::UploadFile, false, "/a/b.txt", "", "/", false},
            {"folder upload", TaskKind::UploadFolder, false, "/a/sub/", "", "/a", true},
            {"folder delete", TaskKind::Delete, false, "/a/sub/", "", "/a", true},
            {"file delete at root", TaskKind::Delete, false, "/x", "", "/", true},
            {"backslashes", TaskKind::UploadFile, false, "\\a\\b", "", "/a", true},
            {"with error", TaskKind::UploadFile, false, "/a/b", "failed", "/a", false},
            {"download", TaskKind::DownloadFile, false, "/a/b", "", "/a", false},
            {"running", TaskKind::UploadFile, true, "/a/b", "", "/a", false},
        };
        // Each case becomes a named row, with its kind passed as an int.
        for (const auto& c : cases)
            QTest::newRow(c.name) << static_cast<int>(c.kind) << c.running
                                  << QString::fromUtf8(c.remote) << QString::fromUtf8(c.error)
                                  << QString::fromUtf8(c.shown) << c.refresh;
    }
    void refreshRule() {
        QFETCH(int, kind);
        QFETCH(bool, running);
        QFETCH(QString, remote);
        QFETCH(QString, error);
        QFETCH(QString, shown);
        QFETCH(bool, refresh);
        // The task has ended unless the case says it is running. Its percent is 100 and its error
        // the case's.
        TaskInfo ti = task("r", running ? kRunning : kEnded, 100, 0, error);
        ti.type = static_cast<TaskKind>(kind);
        ti.remotePath = remote;
        // In these rows only ended, error-free uploads and deletes refresh, and only when the
        // remote path's parent is the folder on show. "/a/sub/" counts as being in "/a", and
        // backslashes are read as slashes.
        QCOMPARE(ExplorerTab::touchesFolder(ti, shown), refresh);
    }

    void logColoursCopyClearAndScrolling() {
        ExplorerTab tab(ServerSetting(), QStringLiteral("nobody"));
        tab.resize(800, 600);
        tab.show();
        MyTableView* log = tab.logView();
        // The tester watches the log's store through every append and clear.
        QAbstractItemModelTester tester(log->store(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // One event of five lines. The empty line makes no row, so four rows remain.
        tab.logEvent(
            QStringLiteral("[t] Command: LIST\n\n[t] Response: 150 ok\n"
                           "[t] Command: and Response: both\nplain\n"));
        QCOMPARE(log->rowCount(), 4);
        auto fg = [&](int row) { return log->store()->index(row, 0).data(Qt::ForegroundRole); };
        // A "Command:" line takes the command colour and a "Response:" line the response colour. A
        // line with both counts as a command, and a plain line has no colour.
        QCOMPARE(fg(0).value<QColor>(), colours::command(tab.palette()));
        QCOMPARE(fg(1).value<QColor>(), colours::response(tab.palette()));
        QCOMPARE(fg(2).value<QColor>(), colours::command(tab.palette()));
        QVERIFY(!fg(3).isValid());

        // copyLogs puts every row on the clipboard, one per line, without the empty line.
        tab.copyLogs();
        QCOMPARE(QApplication::clipboard()->text(),
                 QStringLiteral("[t] Command: LIST\n[t] Response: 150 ok\n"
                                "[t] Command: and Response: both\nplain\n"));

        // At the bottom the view follows; scrolled up it stays.
        QString many;
        for (int i = 0; i < 200; ++i)
            many += QStringLiteral("line %1\n").arg(i);
        tab.logEvent(many);
        QScrollBar* bar = log->verticalScrollBar();
        // After 200 lines the view has followed to the bottom.
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() > 0 && bar->value() == bar->maximum(), 5000);
        // Scrolled up, further lines leave the view where it was.
        bar->setValue(3);
        tab.logEvent(many);
        QCoreApplication::processEvents();
        QCOMPARE(bar->value(), 3);

        // After clearLogs the table is empty and copies as an empty string.
        tab.clearLogs();
        QCOMPARE(log->rowCount(), 0);
        QCOMPARE(tab.logView()->copyAllText(QString()), QString());
    }

    void darkPaletteKeepsMeaningColoursReadable() {
        QPalette dark;
        // Each meaning colour must differ from the Base lightness by more than 80, on a dark
        // palette and on a light one. Only Base is set; the other roles keep their defaults.
        dark.setColor(QPalette::Base, QColor(0x20, 0x20, 0x20));
        QPalette light;
        light.setColor(QPalette::Base, Qt::white);
        for (const QPalette& p : {dark, light}) {
            const int base = p.color(QPalette::Base).lightness();
            for (const QColor& c : {colours::command(p), colours::response(p), colours::error(p)})
                QVERIFY2(qAbs(c.lightness() - base) > 80, qPrintable(c.name()));
        }
    }
};

TARNWICK_TEST_MAIN(ModelsTest)
#include "ModelsTest.moc"
