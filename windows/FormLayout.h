#pragma once
// The windows are laid out at fixed places given in twips (1/1440 inch), 15 to the pixel at
// 96 dots per inch, with no layout managers.

#include <QRect>
#include <QString>

class QPushButton;
class QWidget;

namespace ulvane {

/// A place in twips as pixels.
QRect TwipRect(int left, int top, int width, int height);

/// A command button at a fixed place, named as designed; it never takes Enter.
QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption,
                        const QRect& place);

} // namespace ulvane
