#pragma once
// The language of the program's texts. The English written in the sources is the program's
// own and its default; another language comes from a Qt Linguist translation (ulvane_<lang>.qm)
// picked at start by Ui/Language or, without it, by the system's languages, together with Qt's
// own (qtbase_<lang>.qm) for the standard buttons and dialogs.

#include <QLocale>
#include <QString>
#include <QStringList>

#include <optional>

namespace ulvane {

/// Loads the translation for Ui/Language, or for the first of the system's languages that has
/// one (QLocale::system().uiLanguages()); an English language met first keeps the English.
/// Gives the language loaded ("de"), or an empty text for the built-in English.
QString LoadTranslation();

/// The same for the language given: "" for the system's languages, "en" (or "C") for the
/// built-in English, else a language name ("de", "fr_CA": then "fr"). A language without a
/// translation keeps the English. A translation loaded before is taken out first.
QString LoadTranslation(const QString& language);

/// The locale the shown texts are written for while a translation is loaded (the system's
/// when it is of the same language, so its region's formats count); none with the built-in
/// English, whose texts and formats stay exactly as they are.
std::optional<QLocale> TextLocale();

/// Where translations are looked for, in order: share/ulvane/translations beside the
/// executable's folder (the build tree and any installed prefix alike), then ulvane/translations
/// under each of $XDG_DATA_DIRS.
QStringList TranslationFolders();

} // namespace ulvane
