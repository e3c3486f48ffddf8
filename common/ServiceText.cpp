/*
 * Limits and filters text in QString form. Both functions hand back the input unchanged when there
 * is nothing to cut or remove.
 */
#include "common/ServiceText.h"

#include <algorithm>

namespace ulvane {

QString CappedText(const QString& text, qsizetype maxBytes)
{
    const QString ellipsis = QStringLiteral("\u2026");
    constexpr qsizetype EllipsisBytes = 3;
    qsizetype bytes = 0;
    // Whether a cut is needed shows only on overflow, so the last cut point is remembered on the
    // way. With maxBytes 5, "abcdef" overflows at "f" and becomes "ab…".
    qsizetype fitsWithEllipsis = 0; // UTF-16 units whose UTF-8 form leaves room for "…"
    for (qsizetype i = 0; i < text.size();) {
        const char16_t c = text.at(i).unicode();
        qsizetype units = 1;
        qsizetype size = 3;
        if (c < 0x80)
            size = 1;
        else if (c < 0x800)
            size = 2;
        else if (QChar::isHighSurrogate(c) && i + 1 < text.size() &&
                 QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            // A surrogate pair advances as one step, so a cut cannot split it; a lone surrogate
            // counts as 3 bytes.
            units = 2;
            size = 4;
        }
        bytes += size;
        if (bytes > maxBytes)
            return maxBytes < EllipsisBytes ? QString() : text.left(fitsWithEllipsis) + ellipsis;
        if (bytes <= maxBytes - EllipsisBytes)
            fitsWithEllipsis = i + units;
        i += units;
    }
    return text;
}

QString WithoutBidiControls(const QString& text)
{
    const auto isBidiControl = [](QChar c) {
        const char16_t u = c.unicode();
        return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
    };
    if (std::none_of(text.begin(), text.end(), isBidiControl))
        return text;
    QString out = text;
    out.removeIf(isBidiControl);
    return out;
}

} // namespace ulvane
