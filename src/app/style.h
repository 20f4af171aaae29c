// The window's look: the application style sheet and the fonts it asks for.
#pragma once

class QApplication;
class QPalette;

namespace cliptile {

// The application style sheet: a dark theme addressed by widget kind and by the object names
// Root, Card, Inner, Thumb, AppTitle, CardTitle, HeroIcon, Muted, Tiny, Preview, Primary,
// SmallPrimary, Ghost and Flat. Later rules win over earlier ones of equal weight.
extern const char STYLE[];

// The sheet asks for "Microsoft YaHei UI", then "Segoe UI". Where the first is not installed, this
// lets a Simplified Chinese face stand in for it (such as "Noto Sans CJK SC"), so that Chinese
// texts get Simplified Chinese glyph shapes rather than whatever CJK face the system's fallback
// picks, which may be the Japanese one. Call it once the application object exists and before
// any widget is shown.
void use_simplified_chinese_fonts();

// The palette under the sheet. The sheet paints the window and its cards but leaves the background
// of everything else to the palette: message boxes, tool tips, the sidebar's scrolling content.
// These get the window's dark colours, so that the sheet's light text stays readable on them.
QPalette dark_palette();

// Gives `application` the fonts, the palette and the style sheet above. Call it before the window
// is created.
void apply_style(QApplication& application);

}  // namespace cliptile
