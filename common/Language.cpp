/*
 * Chooses, loads and installs one translator for the program's texts and one for Qt's, and keeps
 * both with their locale in a single static state. Each load first removes the earlier pair, then
 * goes through the wanted languages in order until one has a usable file or English comes up.
 */
#include "common/Language.h"

#include "common/Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

namespace ulvane {

namespace {

// The translators are children of the application object, which may delete them first; the guarded
// pointers then read null instead of dangling.
struct Loaded
{
    QPointer<QTranslator> own;
    QPointer<QTranslator> qt;
    std::optional<QLocale> locale;
};

Loaded& loaded()
{
    static Loaded state;
    return state;
}

void unload()
{
    Loaded& l = loaded();
    for (QTranslator* t : {l.own.data(), l.qt.data()}) {
        if (!t)
            continue;
        QCoreApplication::removeTranslator(t);
        delete t;
    }
    // Clears the locale too, so TextLocale() gives none if the next load ends in English.
    l = Loaded{};
}

// Expects a normalised name, as "en-GB" would not match. The underscore keeps out longer codes
// that merely begin with "en".
bool isEnglish(const QString& name)
{
    return name == QLatin1String("C") || name == QLatin1String("en") ||
           name.startsWith(QLatin1String("en_"));
}

// "de_DE" is looked for as itself, then as "de".
QStringList candidates(const QString& name)
{
    QStringList out{name};
    const qsizetype cut = name.indexOf(QLatin1Char('_'));
    if (cut > 0)
        out << name.left(cut);
    return out;
}

// The program's translation for one language name, from the first folder that has it.
QTranslator* loadOwn(const QString& name)
{
    // The name is the outer loop, so "de_DE" in the last folder wins over "de" in the first.
    for (const QString& candidate : candidates(name)) {
        for (const QString& folder : TranslationFolders()) {
            const QString file = QDir(folder).filePath(QStringLiteral("ulvane_") + candidate +
                                                       QStringLiteral(".qm"));
            if (!QFileInfo::exists(file))
                continue;
            auto* translator = new QTranslator(QCoreApplication::instance());
            if (translator->load(file))
                return translator;
            // A file that exists but does not load is passed over, and the search goes on.
            delete translator;
        }
    }
    return nullptr;
}

// "de-DE" and "de_DE.UTF-8@euro" alike as "de_DE".
QString normalised(QString name)
{
    name = name.trimmed();
    for (const QChar stop : {QLatin1Char('.'), QLatin1Char('@')}) {
        const qsizetype at = name.indexOf(stop);
        if (at >= 0)
            name.truncate(at);
    }
    return name.replace(QLatin1Char('-'), QLatin1Char('_'));
}

} // namespace

QStringList TranslationFolders()
{
    QStringList folders;
    // The executable's folder is known only once the application object exists; before that, only
    // the data folders are searched.
    if (QCoreApplication::instance())
        folders << QDir(QCoreApplication::applicationDirPath())
                       .filePath(QStringLiteral(ULVANE_TRANSLATIONS_FROM_BIN));
    QString dataDirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dataDirs.isEmpty())
        dataDirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dataDirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << QDir(dir).filePath(QStringLiteral("ulvane/translations"));
    return folders;
}

QString LoadTranslation()
{
    return LoadTranslation(settings::UiLanguage());
}

QString LoadTranslation(const QString& language)
{
    unload();
    // A language given by name is the only one tried; the system's list does not stand in for it.
    const QStringList names =
        language.trimmed().isEmpty() ? QLocale::system().uiLanguages() : QStringList{language};
    QTranslator* own = nullptr;
    for (const QString& raw : names) {
        const QString name = normalised(raw);
        if (name.isEmpty())
            continue;
        if (isEnglish(name))
            break; // the user reads English before any other language: the program's own
        own = loadOwn(name);
        if (own)
            break;
    }
    if (!own)
        return {};

    Loaded& l = loaded();
    l.own = own;
    QCoreApplication::installTranslator(own);
    const QLocale textLocale(own->language());
    // A "de" translation on an Austrian system takes the system's formats, on a French system
    // those of the translation's own language.
    l.locale =
        QLocale::system().language() == textLocale.language() ? QLocale::system() : textLocale;
    // Qt's own texts in the same language: the standard buttons, the file dialog.
    auto* qt = new QTranslator(QCoreApplication::instance());
    // If this fails, only Qt's own texts stay untranslated; the program's translation remains
    // installed.
    if (qt->load(*l.locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        l.qt = qt;
        QCoreApplication::installTranslator(qt);
    } else {
        delete qt;
    }
    return own->language();
}

std::optional<QLocale> TextLocale()
{
    return loaded().locale;
}

} // namespace ulvane
