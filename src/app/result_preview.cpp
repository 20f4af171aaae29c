// The result: the output preview card with its loop of converted frames, and the frame strip.
#include <QFrame>
#include <QGridLayout>
#include <QVBoxLayout>

#include "app/sprite_sheet_app.h"

namespace cliptile {

void SpriteSheetQtApp::_build_output_preview(QGridLayout* grid) {
    auto [card, body] = _card("转换视频预览（输出效果）");
    grid->addWidget(card, 0, 1);
}

void SpriteSheetQtApp::_build_frame_strip(QGridLayout* grid) {
    auto [card, body] = _card("帧预览（已去重）");
    grid->addWidget(card, 1, 0);
}

// Not built yet: showing the frame at result_index over the checkerboard. Nothing happens while
// result_images is empty.
void SpriteSheetQtApp::_play_result_tick() {}

// Not built yet: painting the empty checkerboard into result_preview.
void SpriteSheetQtApp::_set_empty_checker_preview() {}

}  // namespace cliptile
