#pragma once
// The program's font, set once at start before any window is made.

#include <QApplication>
#include <QFont>

namespace ulvane {

/// The windows are laid out to the pixel for a small 8-point face; a larger default font would
/// cut the captions off, so a narrow face comes first.
inline void SetProgramFont()
{
    QFont font = QApplication::font();
    font.setFamilies({QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                      QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica"),
                      QStringLiteral("DejaVu Sans Condensed"), font.family()});
    font.setPixelSize(11);
    QApplication::setFont(font);
}

} // namespace ulvane
