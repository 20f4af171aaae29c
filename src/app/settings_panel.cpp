// Output settings: the output settings card of the sidebar and the output info card with its
// estimate.
#include <QFrame>
#include <QGridLayout>
#include <QVBoxLayout>

#include "app/sprite_sheet_app.h"

namespace cliptile {

void SpriteSheetQtApp::_build_output_card(QVBoxLayout* parent) {
    auto [card, body] = _card("2. 输出设置");
    parent->addWidget(card);
}

void SpriteSheetQtApp::_build_output_info_card(QGridLayout* grid) {
    auto [card, body] = _card("输出信息（预估）");
    grid->addWidget(card, 1, 1);
}

}  // namespace cliptile
