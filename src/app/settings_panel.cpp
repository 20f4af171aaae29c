// The settings part: the output settings card with its advanced panel, the output info card, and
// a conversion's settings read from the widgets.
#include "app/settings_panel.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <utility>

#include <QCheckBox>
#include <QColor>
#include <QColorDialog>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>
#include <QVBoxLayout>

#include "cliptile/errors.h"
#include "cliptile/text_format.h"
#include "cliptile/utils.h"

#include "app/qt_text.h"
#include "app/video_input.h"

namespace cliptile {

namespace {

const QStringList FPS_CHOICES = {"8", "10", "12", "15", "24", "30"};
// 0 takes every frame of the range.
const QStringList SAMPLE_CHOICES = {"0", "8", "10", "12", "15", "24", "30"};

// The defaults that the settings start with and that the reset brings back.
const char* const DEFAULT_SIZE = "256 x 256";
const char* const DEFAULT_COLUMNS = "8";
const char* const DEFAULT_FPS = "12";
const char* const DEFAULT_SAMPLE = "12";
const char* const DEFAULT_SCALE = "100%";
const char* const DEFAULT_DEDUPE = "轻度 98%";
const char* const DEFAULT_BACKGROUND = "绿色背景";
const char* const DEFAULT_MATTE = "标准";
const char* const DEFAULT_LAYOUT = "网格";
constexpr int DEFAULT_TOLERANCE = 75;
constexpr int DEFAULT_FEATHER = 2;
constexpr int DEFAULT_EDGE_FIX = 1;

const char* const ADVANCED_HIDDEN = "高级设置（可选）  \u02c5";
const char* const ADVANCED_SHOWN = "高级设置（可选）  \u02c4";

template <typename Option, std::size_t N>
QStringList choices_of(const Option (&options)[N]) {
    QStringList choices;
    for (const Option& option : options) {
        choices << option.choice;
    }
    return choices;
}

// The option whose choice is `text`; the boxes hold only the options' choices.
template <typename Option, std::size_t N>
const Option& option_of(const Option (&options)[N], const QString& text) {
    const auto found =
        std::find_if(std::begin(options), std::end(options),
                     [&text](const Option& option) { return text == option.choice; });
    return found != std::end(options) ? *found : options[0];
}

}  // namespace

const QStringList SIZE_CHOICES = {"128 x 128", "256 x 256", "384 x 384", "512 x 512", "768 x 768"};
const QStringList SCALE_CHOICES = {"100%", "75%", "50%", "25%"};

QStringList column_choices() {
    QStringList columns;
    for (int count = 1; count <= 16; ++count) {
        columns << QString::number(count);
    }
    return columns;
}

// "256 x 256" as width and height.
PixelSize sprite_size_of(const QString& text) {
    const QStringList sides = text.split('x');
    return {sides.value(0).trimmed().toInt(), sides.value(1).trimmed().toInt()};
}

// "75%" as 75.
int percent_of(QString text) {
    while (text.startsWith('%')) {
        text.remove(0, 1);
    }
    while (text.endsWith('%')) {
        text.chop(1);
    }
    return text.toInt();
}

QString sprite_size_text(PixelSize size) {
    return QString("%1 x %2").arg(size.width).arg(size.height);
}

QString percent_text(int percent) {
    return QString::number(percent) + "%";
}

void select_or_add(QComboBox* combo, const QString& text) {
    if (combo->findText(text) < 0) {
        combo->addItem(text);
    }
    combo->setCurrentText(text);
}

SettingsPanel::SettingsPanel(QWidget* window, VideoInput& video) : window_(window), video_(video) {}

void SettingsPanel::_build_output_card(QVBoxLayout* parent) {
    auto [card, body] = _card("2. 输出设置");

    output_edit = new QLineEdit(
        QDir::toNativeSeparators(path_text(std::filesystem::current_path() / "output")));
    body->addLayout(
        _field_with_button("输出目录", output_edit, "浏览", [this] { _choose_output_dir(); }));
    action_edit = new QLineEdit("walk_down");
    body->addLayout(_field("动作名称（用于文件名）", action_edit));
    auto* hint = new QLabel("例：walk_down / walk_up / idle");
    hint->setObjectName("Tiny");
    body->addWidget(hint);

    size_combo = _combo(SIZE_CHOICES, DEFAULT_SIZE);
    columns_combo = _combo(column_choices(), DEFAULT_COLUMNS);
    body->addLayout(
        _row_of(_field("Sprite 尺寸", size_combo), _field("Sprite 列数", columns_combo)));
    fps_combo = _combo(FPS_CHOICES, DEFAULT_FPS);
    sample_combo = _combo(SAMPLE_CHOICES, DEFAULT_SAMPLE);
    body->addLayout(_row_of(_field("播放 FPS", fps_combo), _field("抽帧 FPS", sample_combo)));
    video_._build_range_fields(body);

    advanced_btn = _button(
        ADVANCED_HIDDEN, [this] { _toggle_advanced(); }, "Ghost");
    body->addWidget(advanced_btn);
    advanced_panel = _advanced_panel();
    body->addWidget(advanced_panel);

    const auto estimate = [this] { _update_output_estimate(); };
    connect(size_combo, &QComboBox::currentTextChanged, this, estimate);
    connect(columns_combo, &QComboBox::currentTextChanged, this, estimate);
    connect(sample_combo, &QComboBox::currentTextChanged, this, &SettingsPanel::sampling_changed);
    connect(fps_combo, &QComboBox::currentTextChanged, this, &SettingsPanel::play_rate_changed);
    connect(fps_combo, &QComboBox::currentTextChanged, this, estimate);
    // The key preview follows every setting of the keying.
    const auto keying = [this] { Q_EMIT keying_changed(); };
    connect(bg_combo, &QComboBox::currentTextChanged, this, keying);
    connect(matte_combo, &QComboBox::currentTextChanged, this, keying);
    for (QSpinBox* spin : {tolerance_spin, feather_spin, edge_spin}) {
        connect(spin, &QSpinBox::valueChanged, this, keying);
    }
    connect(despill_check, &QCheckBox::toggled, this, keying);
    connect(layout_combo, &QComboBox::currentTextChanged, this, estimate);
    connect(json_check, &QCheckBox::stateChanged, this, estimate);
    connect(gif_check, &QCheckBox::stateChanged, this, estimate);
    for (QCheckBox* check : export_checks) {
        connect(check, &QCheckBox::stateChanged, this, estimate);
    }

    parent->addWidget(card);
}

QFrame* SettingsPanel::_advanced_panel() {
    auto* panel = new QFrame();
    panel->setObjectName("Inner");
    auto* body = new QVBoxLayout(panel);
    body->setContentsMargins(12, 12, 12, 12);
    body->setSpacing(9);

    dedupe_combo = _combo(choices_of(DEDUPE_OPTIONS), DEFAULT_DEDUPE);
    body->addLayout(_field("去重阈值", dedupe_combo));
    bg_combo = _combo(choices_of(BACKGROUND_OPTIONS), DEFAULT_BACKGROUND);
    body->addLayout(_field("背景颜色", bg_combo));
    body->addWidget(_button("选择自定义颜色", [this] { _choose_color(); }));
    matte_combo = _combo(choices_of(MATTE_OPTIONS), DEFAULT_MATTE);
    matte_combo->setToolTip(
        "标准：按与抠像色的距离抠图，速度快\n精细：从视频中识别幕布颜色，保留柔和边缘、"
        "发丝和动态模糊，适合光照不均的幕布，速度较慢");
    body->addLayout(_field("抠像算法", matte_combo));

    tolerance_spin = _spin(0, 160, DEFAULT_TOLERANCE);
    feather_spin = _spin(0, 12, DEFAULT_FEATHER);
    body->addLayout(_row_of(_field("容差", tolerance_spin), _field("羽化", feather_spin)));
    edge_spin = _spin(0, 8, DEFAULT_EDGE_FIX);
    scale_combo = _combo(SCALE_CHOICES, DEFAULT_SCALE);
    body->addLayout(_row_of(_field("边缘修复", edge_spin), _field("缩放比例", scale_combo)));
    despill_check = new QCheckBox("去除溢色");
    despill_check->setToolTip("把半透明边缘和动态模糊处残留的绿幕或蓝幕颜色去掉");
    body->addWidget(despill_check);
    layout_combo = _combo(choices_of(LAYOUT_OPTIONS), DEFAULT_LAYOUT);
    layout_combo->setToolTip(
        "网格：每帧占一整格，按行排列\n紧凑：裁掉每帧四周的透明像素后紧密排列，保留脚底锚点；"
        "超出最大尺寸时分成多页");
    body->addLayout(_field("图集布局", layout_combo));

    json_check = new QCheckBox("导出 JSON");
    gif_check = new QCheckBox("导出 preview.gif");
    bad_check = new QCheckBox("标记疑似坏帧");
    for (QCheckBox* check : {json_check, gif_check, bad_check}) {
        check->setChecked(true);
        body->addWidget(check);
    }
    // The extra exports, two to a row under the others.
    auto* exports = new QGridLayout();
    exports->setHorizontalSpacing(10);
    exports->setVerticalSpacing(body->spacing());
    for (std::size_t i = 0; i < export_checks.size(); ++i) {
        export_checks[i] = new QCheckBox(EXPORT_OPTIONS[i].choice);
        exports->addWidget(export_checks[i], static_cast<int>(i / 2), static_cast<int>(i % 2));
    }
    body->addLayout(exports);

    panel->hide();
    return panel;
}

void SettingsPanel::_build_output_info_card(QGridLayout* grid) {
    auto [card, body] = _card("输出信息（预估）");
    output_info = _muted("帧数：--\n尺寸：--\n图集：--\n输出：PNG / JSON / GIF\n大小：--");
    output_info->setWordWrap(true);
    body->addWidget(output_info);
    // The lines stay at the top when the row is taller than they are.
    body->addStretch();
    grid->addWidget(card, 1, 1);
}

void SettingsPanel::_toggle_advanced() {
    // Asks whether the panel itself is hidden, which does not depend on the window being shown.
    const bool show = advanced_panel->isHidden();
    advanced_panel->setVisible(show);
    advanced_btn->setText(show ? ADVANCED_SHOWN : ADVANCED_HIDDEN);
}

void SettingsPanel::_choose_output_dir() {
    const QString folder = QFileDialog::getExistingDirectory(window_, "选择输出目录");
    if (!folder.isEmpty()) {
        output_edit->setText(folder);
    }
}

void SettingsPanel::_choose_color() {
    // The dialog starts from its own default colour, not from the current key colour.
    const QColor color = QColorDialog::getColor(Qt::white, window_);
    if (color.isValid()) {
        _take_key_color({color.red(), color.green(), color.blue()});
    }
}

void SettingsPanel::_take_key_color(RgbColor color) {
    custom_color = color;
    bg_combo->setCurrentText("自定义颜色");
    // Already custom, the box does not change; the colour did.
    Q_EMIT keying_changed();
}

void SettingsPanel::_name_after_video(const std::filesystem::path& file) {
    const std::string name = _safe_name(file.stem().string());
    action_edit->setText(qtext(name));
    output_edit->setText(
        QDir::toNativeSeparators(path_text(std::filesystem::current_path() / "output" / name)));
}

void SettingsPanel::_reset_settings() {
    size_combo->setCurrentText(DEFAULT_SIZE);
    columns_combo->setCurrentText(DEFAULT_COLUMNS);
    fps_combo->setCurrentText(DEFAULT_FPS);
    sample_combo->setCurrentText(DEFAULT_SAMPLE);
    scale_combo->setCurrentText(DEFAULT_SCALE);
    dedupe_combo->setCurrentText(DEFAULT_DEDUPE);
    bg_combo->setCurrentText(DEFAULT_BACKGROUND);
    matte_combo->setCurrentText(DEFAULT_MATTE);
    layout_combo->setCurrentText(DEFAULT_LAYOUT);
    tolerance_spin->setValue(DEFAULT_TOLERANCE);
    feather_spin->setValue(DEFAULT_FEATHER);
    edge_spin->setValue(DEFAULT_EDGE_FIX);
    despill_check->setChecked(false);
    json_check->setChecked(true);
    gif_check->setChecked(true);
    for (QCheckBox* check : export_checks) {
        check->setChecked(false);
    }
    bad_check->setChecked(true);
    _update_output_estimate();
}

KeySettings SettingsPanel::_read_key_settings() {
    return {.mode = option_of(BACKGROUND_OPTIONS, bg_combo->currentText()).mode,
            .custom_color = custom_color,
            .tolerance = tolerance_spin->value(),
            .feather = feather_spin->value(),
            .edge_fix = edge_spin->value(),
            .despill = despill_check->isChecked(),
            .matte = option_of(MATTE_OPTIONS, matte_combo->currentText()).method};
}

ConvertConfig SettingsPanel::_read_config() {
    video_._apply_trim_edits(false);
    const std::string name = clean_action_name(action_edit->text().toStdString());
    const double trim_start = video_.trim_start;
    const double trim_end = video_.trim_end;
    if (trim_end != 0.0 && !(trim_end > trim_start)) {
        throw BadValueError("结束时间必须晚于开始时间。");
    }

    // The output folder as typed; an empty one is the working folder.
    ConvertConfig config = _read_settings(video_.video_path.value_or(std::filesystem::path()),
                                          to_path(output_edit->text()));
    config.output_name = name;
    config.trim_start = trim_start;
    config.trim_end = trim_end != 0.0 ? trim_end : video_.video_duration;
    return config;
}

ConvertConfig SettingsPanel::_read_settings(const std::filesystem::path& video,
                                            const std::filesystem::path& output_dir) {
    const PixelSize sprite_size = sprite_size_of(size_combo->currentText());
    const DedupeOption& dedupe = option_of(DEDUPE_OPTIONS, dedupe_combo->currentText());
    ConvertConfig config(video, output_dir);
    const KeySettings keying = _read_key_settings();
    config.background_mode = keying.mode;
    config.custom_color = keying.custom_color;
    config.tolerance = keying.tolerance;
    config.feather = keying.feather;
    config.edge_fix = keying.edge_fix;
    config.despill = keying.despill;
    config.matte = keying.matte;
    config.sample_fps = sample_combo->currentText().toInt();
    config.dedupe_enabled = dedupe.enabled;
    config.duplicate_threshold = dedupe.threshold;
    config.columns = columns_combo->currentText().toInt();
    config.sprite_size = sprite_size;
    config.fps = fps_combo->currentText().toInt();
    config.scale_percent = percent_of(scale_combo->currentText());
    config.layout = option_of(LAYOUT_OPTIONS, layout_combo->currentText()).layout;
    config.make_json = json_check->isChecked();
    config.make_gif = gif_check->isChecked();
    config.mark_bad_frames = bad_check->isChecked();
    for (std::size_t i = 0; i < export_checks.size(); ++i) {
        if (export_checks[i]->isChecked()) {
            config.exports.push_back(EXPORT_OPTIONS[i].format);
        }
    }
    return config;
}

QStringList SettingsPanel::_show_action_settings(const ConvertConfig& config) {
    QStringList approximated;
    select_or_add(sample_combo, QString::number(config.sample_fps));
    select_or_add(fps_combo, QString::number(config.fps));
    if (!config.dedupe_enabled) {
        dedupe_combo->setCurrentText(DEDUPE_OPTIONS[0].choice);
    } else {
        // The nearest of the thresholds the box offers, when it offers not this one.
        const DedupeOption* nearest = nullptr;
        for (const DedupeOption& option : DEDUPE_OPTIONS) {
            if (option.enabled && (nearest == nullptr ||
                                   std::abs(option.threshold - config.duplicate_threshold) <
                                       std::abs(nearest->threshold - config.duplicate_threshold))) {
                nearest = &option;
            }
        }
        dedupe_combo->setCurrentText(nearest->choice);
        if (nearest->threshold != config.duplicate_threshold) {
            approximated << QString("去重阈值 %1 → %2")
                                .arg(qtext(format_fixed(config.duplicate_threshold, 3)))
                                .arg(nearest->choice);
        }
    }
    for (const BackgroundOption& option : BACKGROUND_OPTIONS) {
        if (option.mode == config.background_mode) {
            bg_combo->setCurrentText(option.choice);
        }
    }
    custom_color = config.custom_color;
    for (const MatteOption& option : MATTE_OPTIONS) {
        if (option.method == config.matte) {
            matte_combo->setCurrentText(option.choice);
        }
    }
    // A value beyond what the box offers widens it, so that it is shown as it is.
    for (const auto& [spin, value] :
         {std::pair{tolerance_spin, config.tolerance}, std::pair{feather_spin, config.feather},
          std::pair{edge_spin, config.edge_fix}}) {
        spin->setMaximum(std::max(spin->maximum(), value));
        spin->setValue(value);
    }
    despill_check->setChecked(config.despill);
    // The custom colour may have changed without the box.
    Q_EMIT keying_changed();
    return approximated;
}

void SettingsPanel::_update_output_estimate() {
    if (output_info == nullptr) {
        return;
    }
    const PixelSize size = sprite_size_of(size_combo->currentText());
    const long long columns = columns_combo->currentText().toInt();
    const long long frames = video_._frame_estimate();
    const long long rows = std::max(1LL, (std::max(frames, 1LL) + columns - 1) / columns);
    QStringList kinds = {"PNG"};
    if (json_check->isChecked()) {
        kinds << "JSON";
    }
    if (gif_check->isChecked()) {
        kinds << "GIF";
    }
    for (std::size_t i = 0; i < export_checks.size(); ++i) {
        if (export_checks[i]->isChecked()) {
            kinds << EXPORT_OPTIONS[i].choice;
        }
    }

    const QString size_text = QString("%1x%2").arg(size.width).arg(size.height);
    Q_EMIT output_size_changed(size_text);
    // A packed atlas's pages are known only once the frames are trimmed: its largest page.
    const int page_side = ConvertConfig({}, {}).max_size;
    const bool packed =
        option_of(LAYOUT_OPTIONS, layout_combo->currentText()).layout == SheetLayout::packed;
    const QStringList lines = {
        "帧数：" + (frames != 0 ? QString::number(frames) : QString("--")),
        "尺寸：" + size_text,
        packed ? QString("图集：紧凑，每页至多 %1x%1").arg(page_side)
               : QString("图集：%1 x %2（%3帧）").arg(columns).arg(rows).arg(columns * rows),
        "输出：" + kinds.join(" / "),
        "预估大小：--",
    };
    output_info->setText(lines.join('\n'));
}

int SettingsPanel::play_fps() const {
    return fps_combo->currentText().toInt();
}

int SettingsPanel::sample_fps() const {
    return sample_combo->currentText().toInt();
}

QString SettingsPanel::output_folder() const {
    return output_edit->text();
}

}  // namespace cliptile
