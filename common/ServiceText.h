#pragma once
// Texts that come from outside (the location service's titles, descriptions and kinds of
// site): how much of one the program keeps, and what of one it shows and speaks.

#include <QString>

namespace ulvane {

/// text when its UTF-8 form is at most maxBytes long; otherwise its longest beginning that,
/// with "…" added, fits maxBytes (never half a character), followed by "…".
QString CappedText(const QString& text, qsizetype maxBytes);

/// text without the bidirectional embeddings, overrides and isolates (U+202A-U+202E,
/// U+2066-U+2069), which would turn the text around it: the order the text was written in.
QString WithoutBidiControls(const QString& text);

} // namespace ulvane
