// The window's style sheet, and the fonts its Chinese texts ask for.
#include "app/style.h"

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QPalette>
#include <QStringList>

// The images of the style sheet are compiled into this static library; nothing else refers to
// them, so they are registered by hand. Outside any namespace, as Q_INIT_RESOURCE asks.
static void register_style_images() {
    Q_INIT_RESOURCE(icons);
}

namespace cliptile {

const char STYLE[] = R"(
* {
    font-family: "Microsoft YaHei UI", "Segoe UI";
    font-size: 13px;
    color: #edf4ff;
}
QWidget#Root {
    background: #06111f;
}
QScrollArea {
    border: none;
    background: transparent;
}
QScrollBar:vertical {
    width: 8px;
    background: transparent;
}
QScrollBar::handle:vertical {
    background: #2a3a52;
    border-radius: 4px;
}
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical {
    height: 0px;
}
QFrame#Card {
    background: #101d2f;
    border: 1px solid #263a55;
    border-radius: 8px;
}
QFrame#Inner {
    background: #0b1727;
    border: 1px solid #263a55;
    border-radius: 7px;
}
QFrame#Thumb {
    background: #162338;
    border: 1px solid #2b405d;
    border-radius: 7px;
}
QLabel#AppTitle {
    font-size: 23px;
    font-weight: 800;
}
QLabel#CardTitle {
    font-size: 15px;
    font-weight: 800;
}
QLabel#Muted {
    color: #9fb0c5;
}
QLabel#Tiny {
    color: #8295ad;
    font-size: 12px;
}
QLabel#HeroIcon {
    background: #7c3aed;
    border-radius: 8px;
    font-size: 19px;
    font-weight: 900;
}
QLabel#Preview {
    background: #0a1423;
    border: 1px solid #21324b;
    border-radius: 7px;
    color: #8295ad;
}
QLineEdit, QComboBox, QSpinBox {
    min-height: 36px;
    background: #0b1727;
    border: 1px solid #2b405d;
    border-radius: 7px;
    padding: 0 10px;
    selection-background-color: #8b5cf6;
}
QComboBox::drop-down {
    border: none;
    width: 24px;
}
QComboBox QAbstractItemView {
    background: #0b1727;
    border: 1px solid #2b405d;
    selection-background-color: #8b5cf6;
    padding: 4px;
}
QPushButton {
    min-height: 34px;
    background: #17243a;
    border: 1px solid #2b405d;
    border-radius: 7px;
    padding: 0 7px;
    font-weight: 700;
}
QPushButton:hover {
    background: #20324d;
}
QPushButton:disabled {
    color: #71839b;
    background: #111a28;
}
QPushButton#Primary {
    min-height: 46px;
    background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #8b5cf6, stop:1 #3b82f6);
    border: none;
    font-size: 15px;
    font-weight: 900;
}
QPushButton#SmallPrimary {
    background: #8b5cf6;
    border: none;
}
QPushButton#Ghost {
    background: transparent;
    border: 1px solid #2b405d;
    color: #b5c4d8;
}
QPushButton#Flat {
    background: transparent;
    border: none;
    color: #9fb0c5;
}
QProgressBar {
    min-height: 10px;
    max-height: 10px;
    background: #26364d;
    border: none;
    border-radius: 5px;
    text-align: right;
}
QProgressBar::chunk {
    background: #8b5cf6;
    border-radius: 5px;
}
QSlider::groove:horizontal {
    height: 7px;
    background: #26364d;
    border-radius: 3px;
}
QSlider::handle:horizontal {
    background: #8b5cf6;
    width: 16px;
    margin: -5px 0;
    border-radius: 8px;
}
QTextEdit {
    background: #07101e;
    border: 1px solid #263a55;
    border-radius: 7px;
    color: #a9b8cb;
}
QCheckBox {
    color: #dce8f7;
    spacing: 8px;
}
QComboBox::down-arrow {
    image: url(:/cliptile/arrow_down.png);
    width: 10px;
    height: 6px;
}
QComboBox::down-arrow:disabled {
    image: url(:/cliptile/arrow_down_disabled.png);
}
QSpinBox {
    padding-right: 26px;
}
QSpinBox::up-button, QSpinBox::down-button {
    subcontrol-origin: border;
    width: 24px;
    border: none;
    background: transparent;
}
QSpinBox::up-button {
    subcontrol-position: top right;
    border-top-right-radius: 7px;
}
QSpinBox::down-button {
    subcontrol-position: bottom right;
    border-bottom-right-radius: 7px;
}
QSpinBox::up-button:hover, QSpinBox::down-button:hover {
    background: #17243a;
}
QSpinBox::up-arrow {
    image: url(:/cliptile/arrow_up.png);
    width: 10px;
    height: 6px;
}
QSpinBox::down-arrow {
    image: url(:/cliptile/arrow_down.png);
    width: 10px;
    height: 6px;
}
QSpinBox::up-arrow:disabled, QSpinBox::up-arrow:off {
    image: url(:/cliptile/arrow_up_disabled.png);
}
QSpinBox::down-arrow:disabled, QSpinBox::down-arrow:off {
    image: url(:/cliptile/arrow_down_disabled.png);
}
QCheckBox::indicator {
    width: 16px;
    height: 16px;
    background: #0b1727;
    border: 1px solid #5b7090;
    border-radius: 4px;
}
QCheckBox::indicator:hover {
    border-color: #8b5cf6;
}
QCheckBox::indicator:checked {
    background: #8b5cf6;
    border-color: #8b5cf6;
    image: url(:/cliptile/check.png);
}
QCheckBox::indicator:disabled {
    border-color: #2b405d;
}
QPushButton#Primary:disabled {
    background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #433a66, stop:1 #2f4266);
    color: #c3cde0;
}
)";

void use_simplified_chinese_fonts() {
    // Faces with Simplified Chinese glyph shapes, best first. Each also has Latin letters, as the
    // face it stands in for does.
    static const QStringList simplified_chinese_faces = {
        "Noto Sans CJK SC",
        "Source Han Sans SC",
        "Source Han Sans CN",
        "WenQuanYi Micro Hei",
    };
    if (!QFontDatabase::hasFamily("Microsoft YaHei UI")) {
        QFont::insertSubstitutions("Microsoft YaHei UI", simplified_chinese_faces);
    }
}

QPalette dark_palette() {
    const QColor text("#edf4ff");
    const QColor disabled_text("#71839b");
    QPalette palette;
    palette.setColor(QPalette::Window, QColor("#06111f"));
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, QColor("#0b1727"));
    palette.setColor(QPalette::AlternateBase, QColor("#101d2f"));
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::PlaceholderText, disabled_text);
    palette.setColor(QPalette::Button, QColor("#17243a"));
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::ToolTipBase, QColor("#17243a"));
    palette.setColor(QPalette::ToolTipText, text);
    palette.setColor(QPalette::Highlight, QColor("#8b5cf6"));
    palette.setColor(QPalette::HighlightedText, text);
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled_text);
    }
    return palette;
}

void apply_style(QApplication& application) {
    register_style_images();
    use_simplified_chinese_fonts();
    application.setPalette(dark_palette());
    application.setStyleSheet(STYLE);
}

}  // namespace cliptile
