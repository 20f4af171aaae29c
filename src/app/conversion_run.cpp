// Running a conversion: the start card of the sidebar, the progress card and the log card.
#include <QFrame>
#include <QGridLayout>
#include <QVBoxLayout>

#include "app/sprite_sheet_app.h"

namespace cliptile {

void SpriteSheetQtApp::_build_start_card(QVBoxLayout* parent) {
    auto [card, body] = _card("3. 开始转换");
    parent->addWidget(card);
}

void SpriteSheetQtApp::_build_progress_card(QGridLayout* grid) {
    auto [card, body] = _card("转换进度");
    grid->addWidget(card, 2, 0);
}

void SpriteSheetQtApp::_build_log_card(QGridLayout* grid) {
    auto [card, body] = _card("转换日志");
    grid->addWidget(card, 2, 1);
}

}  // namespace cliptile
