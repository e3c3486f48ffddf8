/*
 * Turns places given in twips into pixel rectangles and builds the fixed-place push buttons that
 * the dialogs share.
 */
#include "windows/FormLayout.h"

#include <QPushButton>

namespace ulvane {

QRect TwipRect(int left, int top, int width, int height)
{
    // Each division truncates, so 100 twips give 6 pixels.
    return QRect(left / 15, top / 15, width / 15, height / 15);
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption,
                        const QRect& place)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(place);
    button->setAutoDefault(false); // Enter presses nothing
    button->setDefault(false);
    return button;
}

} // namespace ulvane
