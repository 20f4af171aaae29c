// Video input: the video card of the sidebar, the input preview card, the preview capture and its
// playback.
#include <QFrame>
#include <QGridLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "app/sprite_sheet_app.h"

namespace cliptile {

void SpriteSheetQtApp::_build_video_card(QVBoxLayout* parent) {
    auto [card, body] = _card("1. 选择视频");
    parent->addWidget(card);
}

void SpriteSheetQtApp::_build_input_preview(QGridLayout* grid) {
    auto [card, body] = _card("原始视频预览（输入）");
    grid->addWidget(card, 0, 0);
}

// Not built yet: the time slider. Until it exists the time is the start of the video.
double SpriteSheetQtApp::_current_seconds() {
    return 0.0;
}

// Not built yet: drawing a frame of the capture into the input preview.
void SpriteSheetQtApp::_render_video_frame(double /*seconds*/) {}

void SpriteSheetQtApp::_stop_video() {
    video_playing = false;
    play_timer->stop();
}

// Not built yet: moving the time slider on by one step of playback.
void SpriteSheetQtApp::_play_video_tick() {}

}  // namespace cliptile
