// The window's result: the output preview card with its loop of converted frames over a
// checkerboard, the frame strip with the first thumbnails and the suspect frames, and the output
// folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>

#include "cliptile/normalize.h"
#include "cliptile/stage.h"

#include "app/widgets.h"

class QComboBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QTimer;
class QWidget;

namespace cliptile {

class SettingsPanel;

// One animation of a character's atlas as the output preview plays it: its name, its frames in
// order and its playback rate.
struct ResultAction {
    QString name;
    FrameList frames;
    int fps = 0;
    // The records of its frames, in order, when the build that showed them made them.
    std::vector<FrameMetrics> metrics;
};

// Owns the result loop, the thumbnails and the folder of the last finished run, and the widgets
// that show them. Reads the playback rate and the output folder from the settings; is told the
// output size and the playback rate to show. Lives on the GUI thread.
class ResultPreview : public QObject {
    Q_OBJECT

  public:
    // `show_message` shows the message boxes.
    ResultPreview(const SettingsPanel& settings, const ShowMessage& show_message);

    // The cards: the output preview into the grid's top right, the frame strip under the input
    // preview.
    void _build_output_preview(QGridLayout* grid);
    void _build_frame_strip(QGridLayout* grid);

    // The folder of the atlas of the last finished run.
    std::optional<std::filesystem::path> last_output_dir;
    // Frames of the result loop, in order, and the position of the next one to show.
    std::vector<std::filesystem::path> result_images;
    std::size_t result_index = 0;
    // Each timeout runs _play_result_tick. Stopped until a result is loaded.
    QTimer* result_timer;

    // Output preview card: the label that shows the result loop, the output size chip and the
    // playback rate label. Absent until that card builds them; the chip and the label are written
    // only once they exist.
    QLabel* result_preview = nullptr;
    QLabel* output_size_chip = nullptr;
    QLabel* output_fps_label = nullptr;
    // Left of the size chip: the action the preview plays, one entry per action of the character
    // built last; hidden while the result on show is a single clip's.
    QComboBox* action_combo = nullptr;
    // The actions of the character on show, in the chooser's order; empty for a clip's result.
    std::vector<ResultAction> result_actions;
    // Frame strip card: its title and the row of thumbnails.
    QLabel* thumb_title = nullptr;
    // Beside the title: "可疑帧：N" with the suspect frames as its tooltip, one "0003.png 宽度突变"
    // a line; hidden while no frame on show is known to be suspect.
    QLabel* suspect_label = nullptr;
    QHBoxLayout* thumb_row = nullptr;

    // Opens last_output_dir, or else the output folder box's folder (the working folder when
    // empty), in the desktop's file manager, creating it first. A folder that cannot be created or
    // opened is reported in a warning.
    void _open_output_dir();
    // Loops the PNG files `frames` in their order: shows the first at once, then the next every
    // 1000 / (the playback rate chosen now) ms, truncated. The rate is not read again until the
    // next start. Without frames the preview shows the empty board.
    void _load_result_frames(const FrameList& frames);
    // The same at `fps` frames per second.
    void _load_result_frames(const FrameList& frames, int fps);
    // The same with the PNG files of `folder`, in order of name.
    void _load_result_frames(const std::filesystem::path& folder);
    // Shows a character's result: fills the action chooser with `actions`, shows it and plays the
    // first action.
    void _show_character(std::vector<ResultAction> actions);
    // Plays the action at `index` of result_actions at its own rate, shows its rate on the rate
    // label, its first frames in the frame strip and its suspect frames.
    void _show_action(int index);
    // Hides the action chooser and forgets the character's actions; the rate label shows the
    // playback rate box's again.
    void _forget_character();
    // Shows the frame at result_index over the checkerboard and moves the index on, wrapping to
    // 0. A frame that cannot be read leaves the picture and the index as they are, so the next
    // tick tries it again. Does nothing without frames.
    void _play_result_tick();
    // Replaces the thumbnails by the first 8 of the PNG files `frames` and titles the strip with
    // the count of all of them. The widgets taken out are deleted once the event loop runs again.
    void _load_thumbs(const FrameList& frames);
    // The same with the PNG files of `folder`, in order of name.
    void _load_thumbs(const std::filesystem::path& folder);
    // Marks the suspect frames of the thumbnails that _load_thumbs showed: metrics[i] tells of
    // the frame numbered i + 1. A suspect thumbnail gets a red outline, the property "suspect"
    // and its reason as tooltip; suspect_label counts and lists all suspect frames.
    void _show_suspect_frames(const std::vector<FrameMetrics>& metrics);
    // Shows the empty checkerboard of 520 x 292 in the result preview, whatever its size.
    void _set_empty_checker_preview();
    // Tells what the enlarge button can show: a hint before the first result, else a note that the
    // preview is looping it.
    void _preview_popup();
    // Shows the output size ("256x256") and the playback rate box's text ("12") on their labels;
    // the rate only while no character's action is on show.
    void _show_output_size(const QString& size);
    void _show_play_rate(const QString& text);
    // Draws the result frame shown last, or the empty board, again at the preview's size.
    void _redraw();

  private:
    const SettingsPanel& settings_;
    const ShowMessage& show_message;
    // The sideways scrolling strip that holds thumb_row.
    QWidget* thumb_strip = nullptr;
};

}  // namespace cliptile
