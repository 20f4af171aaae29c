// Tests of the main window, built on Qt's offscreen platform with the program's own style.
#include <cstddef>
#include <filesystem>
#include <functional>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QGlyphRun>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QRawFont>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QTextLayout>
#include <QTimer>
#include <QTranslator>
#include <QUrl>
#include <QVBoxLayout>
#include <opencv2/imgcodecs.hpp>

#include "cliptile/pipeline.h"
#include "cliptile/utils.h"

#include "app/drop_panel.h"
#include "app/entry.h"
#include "app/qt_text.h"
#include "app/sprite_sheet_app.h"
#include "app/style.h"
#include "test_support.h"

using cliptile::SpriteSheetQtApp;

// Builds real application windows and checks them from outside: layout, texts, drawn pixels,
// message boxes and drag events. Free helpers walk from the window's root layout to the header,
// sidebar and grid, read a modal box from inside its own event loop, or describe layout faults as
// text, and the test slots turn those results into pass or fail. Slots with a matching _data slot
// run once for each row of its table, with a new window or panel where they need one. The style is
// put on the shared application object before the first test, so the tests that inspect pixels,
// fonts and sizes depend on it. Anything else a test changes on that object has to be undone,
// because later tests use the same one.
Q_DECLARE_METATYPE(cliptile::MessageKind)

namespace {

// The header row, the sidebar and the grid, found through the window's layouts: a column of the
// header and a main row, which holds the sidebar and then the scroll area of the grid.
QLayout* root_item_layout(SpriteSheetQtApp& window, int index) {
    // The index picks an item of the window's outermost layout: 0 is the header row and 1 the main
    // row. The item must exist, because it is dereferenced without a check; an item that is not a
    // layout gives null.
    return window.layout()->itemAt(index)->layout();
}
QHBoxLayout* header_of(SpriteSheetQtApp& window) {
    // qobject_cast gives null when the layout is of another class, so a change in the window's
    // structure reaches the caller as a null pointer that its QVERIFY can report.
    return qobject_cast<QHBoxLayout*>(root_item_layout(window, 0));
}
QScrollArea* sidebar_of(SpriteSheetQtApp& window) {
    return qobject_cast<QScrollArea*>(root_item_layout(window, 1)->itemAt(0)->widget());
}
QScrollArea* centre_of(SpriteSheetQtApp& window) {
    return qobject_cast<QScrollArea*>(root_item_layout(window, 1)->itemAt(1)->widget());
}
QGridLayout* grid_of(SpriteSheetQtApp& window) {
    QScrollArea* centre = centre_of(window);
    // The cast below needs both the scroll area and the widget inside it. Returning null here lets
    // a test fail on its own check of the grid instead of crashing in this helper.
    if (centre == nullptr || centre->widget() == nullptr) {
        return nullptr;
    }
    return qobject_cast<QGridLayout*>(centre->widget()->layout());
}

// The title of a card frame, or a note saying why there is none.
QString card_title(QWidget* card) {
    // The conditions run from left to right, so the object name and layout are read only once the
    // card is known to exist. The notes returned for a mismatch are ordinary strings: compared
    // with an expected title they fail, and the failure message then shows which condition was not
    // met.
    if (card == nullptr || card->objectName() != "Card" || card->layout() == nullptr) {
        return "(not a card)";
    }
    // The title is expected to be the first item of the card's layout, so a card that puts another
    // widget above it is reported as having no title label.
    auto* title = qobject_cast<QLabel*>(card->layout()->itemAt(0)->widget());
    if (title == nullptr || title->objectName() != "CardTitle") {
        return "(no title label)";
    }
    return title->text();
}

QPushButton* header_button(SpriteSheetQtApp& window, const QString& text) {
    // The search covers all descendants of the window, not just the header row, and takes the
    // first button whose text matches exactly. A caller gets null when no button carries the text.
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        if (button->text() == text) {
            return button;
        }
    }
    return nullptr;
}

// What a message box showed.
struct ShownBox {
    // Stays false when no box was read, which tells that case apart from a box with empty texts
    // and no icon.
    bool shown = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    // Only borrowed, for comparison with the window under test, which must still exist when the
    // pointer is compared.
    QWidget* parent = nullptr;
    bool modal = false;
};

// Runs `action` and reads and closes the message box it opens.
ShownBox read_box(const std::function<void()>& action) {
    ShownBox seen;
    // Declared after `seen`, so it is destroyed first and its callback cannot run once the result
    // it refers to is gone.
    QTimer reader;
    reader.setSingleShot(true);
    QObject::connect(&reader, &QTimer::timeout, [&seen] {
        // This runs inside the event loop that the modal box starts while `action` is still
        // waiting for it. The timer fires once, so the box gets a single look: if another kind of
        // widget, or none, is modal at that moment, nothing is recorded or closed.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        // Everything is copied out before the box is accepted, since accepting ends its event loop
        // and lets the code that opened it go on and destroy it.
        seen = {true,        box->windowTitle(),  box->text(),
                box->icon(), box->parentWidget(), box->isModal()};
        box->accept();
    });
    // The timer has to be started before `action`, because a modal box blocks the call until it is
    // closed. With a delay of 0 the timeout waits for the next pass of an event loop, which is the
    // box's own. If `action` opens no box and runs no events, the timer is destroyed unfired and
    // `shown` stays false.
    reader.start(0);
    action();
    return seen;
}

// Clicks `button` and reads and closes the message box it opens.
ShownBox click_and_read_box(QPushButton* button) {
    return read_box([button] { button->click(); });
}

// The drop panel with its event handlers reachable, so that a test can hand it events without a
// drag in progress.
struct OpenDropPanel : cliptile::DropPanel {
    using DropPanel::dragEnterEvent;
    using DropPanel::dropEvent;
};

QColor pixel(const QImage& image, QPoint point) {
    return image.pixelColor(point);
}

// The widgets shown by `layout` and the layouts nested in it, in order.
void collect_shown_widgets(QLayout* layout, QList<QWidget*>& widgets) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        // isHidden() is true for a widget that was itself hidden, not for one whose parent is
        // merely not visible yet. A hidden widget falls through to the branch below, where its
        // item has no layout, so it is skipped just as a spacer is.
        if (item->widget() != nullptr && !item->widget()->isHidden()) {
            widgets << item->widget();
        } else if (item->layout() != nullptr) {
            // Only nested layouts are entered. A widget's own layout is left alone, so a frame
            // counts as one box and its contents need a call of their own.
            collect_shown_widgets(item->layout(), widgets);
        }
    }
}

// What is wrong with how the layout of `container` places its widgets: each one that reaches out
// of the container, and each two that cover each other. Empty when nothing is.
QString placement_faults(QWidget* container) {
    QList<QWidget*> widgets;
    collect_shown_widgets(container->layout(), widgets);
    const auto box = [container](QWidget* widget) {
        // Positions are mapped into the container's coordinates, so widgets from nested layouts
        // and with different parents can be compared. The container must be an ancestor of the
        // widget.
        return QRect(widget->mapTo(container, QPoint(0, 0)), widget->size());
    };
    const auto name = [&box](QWidget* widget) {
        QString text = widget->metaObject()->className();
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            // The text is cut to 12 characters so that a long label, such as a summary, does not
            // swamp the failure message.
            text += " \"" + label->text().left(12) + "\"";
        } else if (auto* button = qobject_cast<QPushButton*>(widget)) {
            text += " \"" + button->text() + "\"";
        }
        const QRect rect = box(widget);
        return text + QString(" at %1,%2 %3x%4")
                          .arg(rect.x())
                          .arg(rect.y())
                          .arg(rect.width())
                          .arg(rect.height());
    };
    QStringList faults;
    for (int i = 0; i < widgets.size(); ++i) {
        // The container's rectangle starts at 0,0, like the mapped boxes. A widget that ends
        // exactly at the container's edge still counts as inside.
        if (!container->rect().contains(box(widgets[i]))) {
            faults << name(widgets[i]) + " reaches out";
        }
        // Starting at i + 1 compares each pair once and no widget with itself. Boxes that only
        // touch do not intersect: one at x 0 with width 10 covers columns 0 to 9, and its
        // neighbour at x 10 begins in the next column.
        for (int j = i + 1; j < widgets.size(); ++j) {
            if (box(widgets[i]).intersects(box(widgets[j]))) {
                faults << name(widgets[i]) + " covers " + name(widgets[j]);
            }
        }
    }
    return faults.join("; ");
}

}  // namespace

class WindowTest : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Qt Test calls this slot once, before the first test. The style belongs to the application,
    // so each window built afterwards picks it up without further setup.
    void initTestCase() { cliptile::apply_style(*qApp); }

    void window_geometry_data();
    void window_geometry();
    void placement_on_the_primary_screen();
    void header();
    void grid_cards_data();
    void grid_cards();
    void cards_fit_their_contents_data();
    void cards_fit_their_contents();
    void sidebar();
    void header_dialogs_data();
    void header_dialogs();
    void message_boxes_data();
    void message_boxes();
    void closing_stops_timers_and_releases_capture();
    void dark_theme_covers_the_window();
    void chinese_text_uses_a_simplified_chinese_face();
    void drop_panel_takes_the_first_url_data();
    void drop_panel_takes_the_first_url();
    void drop_panel_accepts_drags_with_urls_only();
    void standard_buttons_speak_chinese();
    void controls_are_drawn_on_the_dark_background();
};

void WindowTest::window_geometry_data() {
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QRect>("expected");
    // The expected values can be followed by hand. The width is the available width less 40, at
    // most 1536 and at least 1080; the height is the available height less 80, at most 980 and at
    // least 700. For 1920x1040 this gives 1536 and 960, and centring leaves 384 / 2 = 192 at the
    // left and 80 / 2 = 40 at the top.
    QTest::newRow("1920x1040") << QRect(0, 0, 1920, 1040) << QRect(192, 40, 1536, 960);
    QTest::newRow("1366x728") << QRect(0, 0, 1366, 728) << QRect(20, 14, 1326, 700);
    // Here 1024 - 40 = 984 is raised to the minimum of 1080. Centring would give (1024 - 1080) / 2
    // = -28, but the window is expected at the screen's left edge, so that its overhang falls on
    // the right.
    QTest::newRow("narrower than the minimum") << QRect(0, 0, 1024, 728) << QRect(0, 14, 1080, 700);
    // The spare width is 1921 - 1536 = 385, half of which rounds down to 192. Added to the
    // screen's own left edge at 1920, that gives 2112.
    QTest::newRow("second screen, odd room rounds down")
        << QRect(1920, 0, 1921, 1040) << QRect(2112, 40, 1536, 960);
    QTest::newRow("tall screen caps the height")
        << QRect(0, 0, 2560, 1440) << QRect(512, 230, 1536, 980);
    // The offsets are added to a negative origin: -1366 + 20 = -1346 and -20 + 14 = -6. A negative
    // position is therefore correct here, and a limit at zero would move the window to another
    // screen.
    QTest::newRow("screen left of the origin")
        << QRect(-1366, -20, 1366, 728) << QRect(-1346, -6, 1326, 700);
}

void WindowTest::window_geometry() {
    QFETCH(QRect, available);
    QFETCH(QRect, expected);
    QCOMPARE(cliptile::window_geometry(available), expected);
}

void WindowTest::placement_on_the_primary_screen() {
    SpriteSheetQtApp without_screen;
    const QPoint position = without_screen.pos();
    // Without a screen the call must leave the window as its constructor made it, so the position
    // is noted beforehand and compared afterwards.
    cliptile::place_window(without_screen, nullptr);
    QCOMPARE(without_screen.size(), QSize(1360, 860));
    QCOMPARE(without_screen.pos(), position);

    QScreen* screen = QGuiApplication::primaryScreen();
    QVERIFY(screen != nullptr);
    SpriteSheetQtApp placed;
    cliptile::place_window(placed, screen);
    QCOMPARE(placed.geometry(), cliptile::window_geometry(screen->availableGeometry()));
}

void WindowTest::header() {
    SpriteSheetQtApp window;
    QCOMPARE(window.objectName(), QString("Root"));
    QCOMPARE(window.windowTitle(), QString("Cliptile"));
    QCOMPARE(window.size(), QSize(1360, 860));
    QCOMPARE(window.minimumSize(), QSize(1080, 700));
    QVERIFY(window.parentWidget() == nullptr);

    QHBoxLayout* header = header_of(window);
    // A failed QVERIFY or QCOMPARE returns from the test function, so a check like this one also
    // guards the dereferences that follow it.
    QVERIFY(header != nullptr);
    QCOMPARE(header->count(), 7);
    auto* icon = qobject_cast<QLabel*>(header->itemAt(0)->widget());
    QVERIFY(icon != nullptr);
    QCOMPARE(icon->objectName(), QString("HeroIcon"));
    QCOMPARE(icon->text(), QString("▦"));
    QCOMPARE(icon->minimumSize(), QSize(34, 34));
    QCOMPARE(icon->maximumSize(), QSize(34, 34));
    auto* title = qobject_cast<QLabel*>(header->itemAt(1)->widget());
    QVERIFY(title != nullptr);
    QCOMPARE(title->objectName(), QString("AppTitle"));
    QCOMPARE(title->text(), QString("Cliptile"));
    auto* version = qobject_cast<QLabel*>(header->itemAt(2)->widget());
    QVERIFY(version != nullptr);
    QCOMPARE(version->text(), QString("v" CLIPTILE_VERSION));
    // The spacer sits between the version and the buttons and takes up the spare width. It
    // occupies index 3, which is why the buttons below are read from 4 + i.
    QVERIFY(header->itemAt(3)->spacerItem() != nullptr);
    const QStringList button_texts = {"角色图集", "使用教程", "检查更新"};
    for (int i = 0; i < 3; ++i) {
        auto* button = qobject_cast<QPushButton*>(header->itemAt(4 + i)->widget());
        QVERIFY(button != nullptr);
        QCOMPARE(button->text(), button_texts[i]);
        QCOMPARE(button->objectName(), QString("Ghost"));
    }
}

void WindowTest::grid_cards_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("title");
    QTest::newRow("input preview") << 0 << 0 << "原始视频预览（输入）";
    QTest::newRow("output preview") << 0 << 1 << "转换视频预览（输出效果）";
    QTest::newRow("frame strip") << 1 << 0 << "帧预览（已去重）";
    QTest::newRow("output info") << 1 << 1 << "输出信息（预估）";
    QTest::newRow("progress") << 2 << 0 << "转换进度";
    QTest::newRow("log") << 2 << 1 << "转换日志";
}

void WindowTest::grid_cards() {
    QFETCH(int, row);
    QFETCH(int, column);
    QFETCH(QString, title);
    SpriteSheetQtApp window;
    QGridLayout* grid = grid_of(window);
    QVERIFY(grid != nullptr);
    // Three rows of two cards. The count catches a card added outside the six positions in the
    // table, which the lookup by row and column would miss.
    QCOMPARE(grid->count(), 6);
    QLayoutItem* cell = grid->itemAtPosition(row, column);
    QVERIFY(cell != nullptr);
    QCOMPARE(card_title(cell->widget()), title);
    int found_row = -1, found_column = -1, row_span = 0, column_span = 0;
    // The spans matter because itemAtPosition() finds an item from any cell it covers; a card
    // stretched over two columns would otherwise pass for both.
    grid->getItemPosition(grid->indexOf(cell), &found_row, &found_column, &row_span, &column_span);
    QCOMPARE(row_span, 1);
    QCOMPARE(column_span, 1);
    // The preview row takes most of the height; both columns share the width.
    QCOMPARE(grid->rowStretch(row), row == 0 ? 5 : 2);
    QCOMPARE(grid->columnStretch(column), 1);
}

void WindowTest::cards_fit_their_contents_data() {
    QTest::addColumn<QSize>("size");
    // Whether the grid fits the window without scrolling.
    QTest::addColumn<bool>("fits");
    QTest::newRow("as opened on a 1920 x 1080 screen") << QSize(1536, 980) << true;
    QTest::newRow("taller") << QSize(1920, 1200) << true;
    QTest::newRow("as opened on a 1366 x 768 screen") << QSize(1326, 700) << false;
    QTest::newRow("smallest") << QSize(1080, 700) << false;
}

void WindowTest::cards_fit_their_contents() {
    QFETCH(QSize, size);
    QFETCH(bool, fits);
    // A loaded clip and a finished run, so that every card shows what makes it tallest: the
    // clip's facts and range, the result loop, the thumbnails, the summary and the log.
    cliptile::testing::TempDir folder;
    const std::filesystem::path clip = folder / "walk.avi";
    cliptile::testing::write_numbered_clip(clip, 30, 10.0, {320, 180});
    const std::filesystem::path normalized = folder / "run" / "normalized";
    std::filesystem::create_directories(normalized);
    for (long long number = 1; number <= 10; ++number) {
        // The matrix takes rows before columns, so each picture is 48 pixels wide and 64 high. The
        // fourth channel is 255 throughout, which makes the frames fully opaque.
        const cv::Mat frame(64, 48, CV_8UC4, cv::Scalar(40, 200, 90, 255));
        QVERIFY(cv::imwrite((normalized / cliptile::numbered_png_name(number)).string(), frame));
    }
    cliptile::ConversionResult result;
    result.sprite = folder / "run" / "sprite" / "walk.png";
    result.frames = cliptile::png_files_in(normalized);
    std::filesystem::create_directories(result.sprite.parent_path());
    cliptile::testing::write_text(result.sprite, "atlas");

    SpriteSheetQtApp window;
    window.resize(size);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window._set_video(cliptile::path_text(clip));
    for (int line = 0; line < 12; ++line) {
        window._on_log(QString("第 %1 行").arg(line));
    }
    window._on_done(result);
    // The thumbnails reach the layouts through a chain of posted events.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::processEvents();
    }
    // Loading the clip and the result must not push the window beyond the size the row asks for;
    // otherwise the placement checks would judge a different size.
    QCOMPARE(window.size(), size);
    // The ten frames written above must have arrived before the layout is judged, since cards
    // without their thumbnails would be shorter than in real use.
    QCOMPARE(window.result_images.size(), std::size_t{10});

    QGridLayout* grid = grid_of(window);
    QVERIFY(grid != nullptr);
    // Only the rows that expect a fit say anything about the scroll bar. The placement checks
    // below run for each size, since a grid that scrolls must still not overlap its cards.
    if (fits) {
        QVERIFY(!centre_of(window)->verticalScrollBar()->isVisible());
    }
    QWidget* grid_content = grid->parentWidget();
    // This call compares the cards with each other and with the grid's area; the loop below
    // repeats the check inside each card.
    QVERIFY2(placement_faults(grid_content).isEmpty(), qPrintable(placement_faults(grid_content)));
    for (int i = 0; i < grid->count(); ++i) {
        QWidget* card = grid->itemAt(i)->widget();
        const QString faults = placement_faults(card);
        QVERIFY2(faults.isEmpty(), qPrintable(card_title(card) + ": " + faults));
    }
}

void WindowTest::sidebar() {
    SpriteSheetQtApp window;
    QScrollArea* sidebar = sidebar_of(window);
    QVERIFY(sidebar != nullptr);
    QCOMPARE(sidebar->minimumWidth(), 338);
    QCOMPARE(sidebar->maximumWidth(), 338);
    QVERIFY(sidebar->widgetResizable());
    // With the content fixed at 318 in a sidebar of 338, 20 pixels remain beside it, and the
    // content never needs to move sideways.
    QCOMPARE(sidebar->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

    QWidget* content = sidebar->widget();
    QVERIFY(content != nullptr);
    QCOMPARE(content->minimumWidth(), 318);
    QCOMPARE(content->maximumWidth(), 318);
    QLayout* cards = content->layout();
    QCOMPARE(cards->count(), 4);
    QCOMPARE(card_title(cards->itemAt(0)->widget()), QString("1. 选择视频"));
    QCOMPARE(card_title(cards->itemAt(1)->widget()), QString("2. 输出设置"));
    QCOMPARE(card_title(cards->itemAt(2)->widget()), QString("3. 开始转换"));
    // The trailing spacer absorbs spare height, which keeps the three cards together at the top of
    // a tall window.
    QVERIFY(cards->itemAt(3)->spacerItem() != nullptr);
}

void WindowTest::header_dialogs_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("text");
    QTest::newRow("help") << "使用教程"
                          << "1. 选择或拖入视频。\n"
                             "2. 用预览条找到可用片段，点击\u201c设为开始 / 设为结束\u201d。\n"
                             "3. 填输出目录和动作名称。\n"
                             "4. 点击\u201c开始转换\u201d，完成后点\u201c打开输出目录\u201d。";
    QTest::newRow("update") << "检查更新"
                            << "当前为本地开发版。";
}

void WindowTest::header_dialogs() {
    QFETCH(QString, button);
    QFETCH(QString, text);
    SpriteSheetQtApp window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The second round shows that the dialog opens again, with the same content, after it has been
    // closed once.
    for (int time = 0; time < 2; ++time) {
        const ShownBox seen = click_and_read_box(header_button(window, button));
        QVERIFY(seen.shown);
        // The box carries the text of its button as its title, so a single column of the table
        // serves for both.
        QCOMPARE(seen.title, button);
        QCOMPARE(seen.text, text);
        QCOMPARE(seen.icon, QMessageBox::Information);
        QCOMPARE(seen.parent, &window);
        QVERIFY(seen.modal);
    }
}

void WindowTest::message_boxes_data() {
    QTest::addColumn<cliptile::MessageKind>("kind");
    QTest::addColumn<QMessageBox::Icon>("icon");
    QTest::newRow("information") << cliptile::MessageKind::information << QMessageBox::Information;
    QTest::newRow("warning") << cliptile::MessageKind::warning << QMessageBox::Warning;
    QTest::newRow("critical") << cliptile::MessageKind::critical << QMessageBox::Critical;
    QTest::newRow("plain") << cliptile::MessageKind::plain << QMessageBox::NoIcon;
}

void WindowTest::message_boxes() {
    QFETCH(cliptile::MessageKind, kind);
    QFETCH(QMessageBox::Icon, icon);
    SpriteSheetQtApp window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const ShownBox seen = read_box([&] { window.show_message(kind, "标题", "正文。"); });
    QVERIFY(seen.shown);
    QCOMPARE(seen.title, QString("标题"));
    QCOMPARE(seen.text, QString("正文。"));
    QCOMPARE(seen.icon, icon);
    QCOMPARE(seen.parent, &window);
    QVERIFY(seen.modal);
}

void WindowTest::closing_stops_timers_and_releases_capture() {
    cliptile::testing::TempDir folder;
    const std::filesystem::path clip = folder / "walk.avi";
    cliptile::testing::write_numbered_clip(clip, 4, 10.0);

    SpriteSheetQtApp window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // The playing state is set up by hand rather than through the window's controls, so the test
    // does not depend on how playback starts. Both timers are running and the capture is open when
    // the window is closed.
    window.capture.emplace(clip.string());
    QVERIFY(window.capture->isOpened());
    window.video_playing = true;
    window.play_timer->start(42);
    window.result_timer->start(83);

    QVERIFY(window.close());
    QVERIFY(!window.play_timer->isActive());
    QVERIFY(!window.result_timer->isActive());
    QVERIFY(!window.video_playing);
    // Closing releases the capture but leaves the optional filled. This check has to come first,
    // because the next line reaches into the optional.
    QVERIFY(window.capture.has_value());
    QVERIFY(!window.capture->isOpened());
}

void WindowTest::dark_theme_covers_the_window() {
    SpriteSheetQtApp window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const QImage image = window.grab().toImage();
    const auto local = [&window](QWidget* widget, QPoint point) {
        // mapTo() works in logical pixels while the grabbed image holds device pixels. At a ratio
        // of 2, the logical point 10,20 is read at 20,40 of the image.
        return widget->mapTo(&window, point) * window.devicePixelRatio();
    };
    const QColor background("#06111f");
    QCOMPARE(pixel(image, QPoint(4, 4)), background);
    // Between the sidebar's cards, its scrolling content shows the window's background.
    QWidget* content = sidebar_of(window)->widget();
    const QRect first_card = content->layout()->itemAt(0)->geometry();
    // bottom() is the last row inside the card, so adding 5 samples the fifth row below it. For a
    // card at y 10 with height 100, bottom() is 109 and the sample is taken at 114. The gap
    // between the cards must be at least that tall.
    QCOMPARE(pixel(image, local(content, QPoint(first_card.center().x(), first_card.bottom() + 5))),
             background);
    // The card's own colour shows in its margin, beside the widgets it holds.
    QWidget* card = grid_of(window)->itemAtPosition(0, 0)->widget();
    QCOMPARE(pixel(image, local(card, QPoint(8, card->height() / 2))), QColor("#101d2f"));
    // Row 0 is the card's top border, which has a colour of its own; the middle of the edge keeps
    // the sample away from the corners.
    QCOMPARE(pixel(image, local(card, QPoint(card->width() / 2, 0))), QColor("#263a55"));
}

void WindowTest::chinese_text_uses_a_simplified_chinese_face() {
    if (QFontDatabase::hasFamily("Microsoft YaHei UI")) {
        QSKIP("the face the style sheet asks for is installed");
    }
    if (!QFontDatabase::hasFamily("Noto Sans CJK SC")) {
        QSKIP("no Simplified Chinese face is installed");
    }
    SpriteSheetQtApp window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (label->objectName() != "CardTitle") {
            continue;
        }
        // Each run of glyphs names the face that drew it; a Chinese text drawn by a fallback face
        // would show up as a run of its own.
        QTextLayout layout(label->text(), label->font());
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        for (const QGlyphRun& run : layout.glyphRuns()) {
            QCOMPARE(run.rawFont().familyName().toLower(), QString("noto sans cjk sc"));
        }
    }
}

void WindowTest::drop_panel_takes_the_first_url_data() {
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QStringList>("emitted");
    QTest::newRow("one file") << QList<QUrl>{QUrl::fromLocalFile("/clips/walk.mp4")}
                              << QStringList{"/clips/walk.mp4"};
    QTest::newRow("several files")
        << QList<QUrl>{QUrl::fromLocalFile("/clips/walk.mp4"), QUrl::fromLocalFile("/clips/b.mov")}
        << QStringList{"/clips/walk.mp4"};
    // A web address has no local path, so the signal is still expected once, with an empty string.
    // The row without URLs expects no signal at all, which is why its list is empty rather than
    // holding an empty text.
    QTest::newRow("web link") << QList<QUrl>{QUrl("https://example.com/walk.mp4")}
                              << QStringList{""};
    QTest::newRow("no urls") << QList<QUrl>{} << QStringList{};
}

void WindowTest::drop_panel_takes_the_first_url() {
    QFETCH(QList<QUrl>, urls);
    QFETCH(QStringList, emitted);
    OpenDropPanel panel;
    QSignalSpy dropped(&panel, &cliptile::DropPanel::fileDropped);
    QMimeData data;
    // The data carries text in each row, so the row without URLs stands for dragged text and not
    // for an empty drag.
    data.setText("walk.mp4");
    if (!urls.isEmpty()) {
        data.setUrls(urls);
    }
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    panel.dropEvent(&drop);
    QStringList paths;
    // The spy holds one entry per emission, so comparing the whole list checks the number of
    // signals as well as their paths. Two dropped files must yield one path, not two.
    for (const QList<QVariant>& arguments : dropped) {
        paths << arguments.at(0).toString();
    }
    QCOMPARE(paths, emitted);
}

void WindowTest::drop_panel_accepts_drags_with_urls_only() {
    OpenDropPanel panel;
    QVERIFY(panel.acceptDrops());
    for (const bool with_urls : {true, false}) {
        QMimeData data;
        data.setText("walk.mp4");
        if (with_urls) {
            // A web link is enough for the drag to be accepted: what counts at this stage is that
            // URLs are present, not that they lead to a local file.
            data.setUrls({QUrl("https://example.com/walk.mkv")});
        }
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton,
                              Qt::NoModifier);
        // The event starts out refused, so an accepted state afterwards can only come from the
        // handler.
        enter.setAccepted(false);
        panel.dragEnterEvent(&enter);
        QCOMPARE(enter.isAccepted(), with_urls);
    }
}

void WindowTest::standard_buttons_speak_chinese() {
    QVERIFY(cliptile::install_qt_translation(*qApp));
    // The boxes are built after the translation is installed, so their standard buttons take their
    // texts from it. They are never shown; the buttons exist as soon as the box is constructed.
    QMessageBox box(QMessageBox::Warning, "缺少视频", "请先选择一个视频。", QMessageBox::Ok);
    QCOMPARE(box.button(QMessageBox::Ok)->text(), QString("确定"));
    QDialogButtonBox buttons(QDialogButtonBox::Open | QDialogButtonBox::Cancel);
    QCOMPARE(buttons.button(QDialogButtonBox::Open)->text(), QString("打开"));
    QCOMPARE(buttons.button(QDialogButtonBox::Cancel)->text(), QString("取消"));
    // The other tests of this program see Qt's own texts.
    for (auto* translator : qApp->findChildren<QTranslator*>()) {
        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

void WindowTest::controls_are_drawn_on_the_dark_background() {
    // Every image the sheet names is there.
    const QRegularExpression url(R"(url\(([^)]+)\))");
    int images = 0;
    // The captured group is the text between the brackets, so url(:/a.png) yields :/a.png, which
    // is then loaded as an image. A missing or unreadable file gives a null image and is named in
    // the failure.
    for (const QRegularExpressionMatch& match : url.globalMatch(cliptile::STYLE)) {
        QVERIFY2(!QImage(match.captured(1)).isNull(), qPrintable(match.captured(1)));
        ++images;
    }
    // Without this check, a sheet in which the pattern matched nothing would pass the loop without
    // testing a single image.
    QVERIFY(images > 0);

    SpriteSheetQtApp window;
    window.advanced_btn->click();
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Whether the part `area` of `widget` shows a light pixel: an arrow or an outline, since the
    // boxes themselves are dark.
    const auto shows_light = [](QWidget* widget, QRect area) {
        const QImage image = widget->grab(area).toImage();
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // The limit lies above the theme's dark colours: #06111f has a lightness of about
                // 18, #101d2f about 31 and #263a55 about 61, on a scale up to 255. One brighter
                // pixel is enough, so the shape of the arrow or outline is not judged.
                if (image.pixelColor(x, y).lightness() > 80) {
                    return true;
                }
            }
        }
        return false;
    };
    const auto right_end = [](QWidget* widget) {
        // For a widget of 100 by 30 this is the area at 76,4 with size 20 by 22. It leaves 4
        // pixels free at the right, top and bottom, which keeps the edge of the widget out of the
        // search, and it stays clear of text at the left.
        return QRect(widget->width() - 24, 4, 20, widget->height() - 8);
    };
    QVERIFY(shows_light(window.size_combo, right_end(window.size_combo)));
    QVERIFY(shows_light(window.tolerance_spin, right_end(window.tolerance_spin)));
    // The box must be unchecked, or a light check mark could stand in for the outline. The search
    // covers just the leftmost 18 pixels so that the label's text does not count either.
    QVERIFY(!window.despill_check->isChecked());
    QVERIFY(shows_light(window.despill_check, QRect(0, 0, 18, window.despill_check->height())));
}

// Supplies main(), which creates the application object before running the slots. The .moc file is
// included below because the Q_OBJECT class is defined in this source file and its generated code
// needs that definition.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
