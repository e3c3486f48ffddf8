#include "alerts/UlvaneHistory.h"

#include "alerts/KindsWindow.h"
#include "common/Language.h"
#include "common/Message.h"
#include "common/NumberText.h"
#include "common/Settings.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOptionHeader>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace ulvane::alerts {

namespace {

constexpr qsizetype MaxCellText = 300;
constexpr int SortKeyRole = Qt::UserRole;

// A cell shows one line of plain text: line breaks and other control characters become
// spaces, and a very long text is cut.
QString cellText(const QString& text)
{
    QString out = text.left(MaxCellText);
    for (QChar& c : out)
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    // Judged by the full text, not by the cut one: 300 characters are shown unchanged, while 301
    // become the first 300 and an ellipsis.
    if (text.size() > MaxCellText)
        out += QChar(0x2026);
    return out;
}

// Sorts each column by its own key: the time column by the order of recording (the clock may
// have been set back), the distance as a number, the texts as text.
class HistoryItem final : public QTreeWidgetItem
{
public:
    using QTreeWidgetItem::QTreeWidgetItem;
    bool operator<(const QTreeWidgetItem& other) const override
    {
        // An item outside a tree has no sort column, so it is compared by its first one.
        const int column = treeWidget() ? treeWidget()->sortColumn() : 0;
        const QVariant a = data(column, SortKeyRole);
        const QVariant b = other.data(column, SortKeyRole);
        // The key's type picks the comparison. reload() stores the time and distance keys as long
        // long, so 90 feet sorts before 400 feet, where a comparison as text would put "400"
        // first. Every row must store the same key type in a given column, since only the left
        // side is checked.
        if (a.typeId() == QMetaType::LongLong)
            return a.toLongLong() < b.toLongLong();
        return QString::localeAwareCompare(a.toString(), b.toString()) < 0;
    }
};

// Qt draws the arrow of an ascending sort pointing down and of a descending one pointing up;
// the header shows them the way desktops do: up for ascending (oldest first), down for
// descending (newest first, the window's own order).
class SortArrowStyle final : public QProxyStyle
{
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override
    {
        const auto* header = qstyleoption_cast<const QStyleOptionHeader*>(option);
        if (element != PE_IndicatorHeaderArrow || !header ||
            header->sortIndicator == QStyleOptionHeader::None) {
            QProxyStyle::drawPrimitive(element, option, painter, widget);
            return;
        }
        QStyleOptionHeader turned(*header);
        turned.sortIndicator = header->sortIndicator == QStyleOptionHeader::SortUp
                                   ? QStyleOptionHeader::SortDown
                                   : QStyleOptionHeader::SortUp;
        QProxyStyle::drawPrimitive(element, &turned, painter, widget);
    }
};

// The texts of the shown columns are written as the translation's locale writes them; with the
// built-in English exactly as ever (ISO date and time, a point for decimals). The exports keep
// their standard forms whatever the locale.
QString timeText(const QString& localTime, const std::optional<QLocale>& locale)
{
    const QDateTime t = QDateTime::fromString(localTime, Qt::ISODate);
    if (!locale || !t.isValid())
        return QString(localTime).replace(QLatin1Char('T'), QLatin1Char(' '));
    // The short date with its year in full, and the time to the second without a time zone.
    QString date = locale->dateFormat(QLocale::ShortFormat);
    if (!date.contains(QLatin1String("yyyy")))
        date.replace(QLatin1String("yy"), QLatin1String("yyyy"));
    QString clock;
    bool quoted = false;
    for (const QChar c : locale->timeFormat(QLocale::LongFormat)) {
        if (c == QLatin1Char('\''))
            quoted = !quoted;
        if (quoted || c != QLatin1Char('t')) // "t" is the time zone
            clock += c;
    }
    return locale->toString(t, date + QLatin1Char(' ') + clock.trimmed());
}

QString numberText(float value, const std::optional<QLocale>& locale)
{
    QString text = ulvane::SingleText(value); // the digits as ever, only the signs are the locale's
    if (!locale)
        return text;
    text.replace(QLatin1Char('.'), locale->decimalPoint());
    if (text.startsWith(QLatin1Char('-')))
        text.replace(0, 1, locale->negativeSign());
    return text;
}

QString positionText(float latitude, float longitude, const std::optional<QLocale>& locale)
{
    if (!locale)
        return ulvane::SingleText(latitude) + QStringLiteral(", ") + ulvane::SingleText(longitude);
    //: A position in the history, latitude then longitude: a separator that the locale's
    //: decimal comma cannot be mistaken for.
    return UlvaneHistory::tr("%1, %2").arg(numberText(latitude, locale),
                                           numberText(longitude, locale));
}

// With metres chosen, both: the metres shown everywhere else and the feet the service sent.
QString distanceText(int feet, bool metres, const std::optional<QLocale>& locale)
{
    const auto whole = [&](int n) { return locale ? locale->toString(n) : QString::number(n); };
    if (!metres)
        return whole(feet);
    return UlvaneHistory::tr("%1 m (%2 ft)").arg(whole(ulvane::MetresFromFeet(feet)), whole(feet));
}

QMessageBox::StandardButton ask(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Ulvane"), text,
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.setObjectName(QStringLiteral("UlvaneConfirm"));
    box.setTextFormat(Qt::PlainText);
    // Deleting cannot be undone, so a stray Enter must answer No.
    box.setDefaultButton(QMessageBox::No);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

} // namespace

std::optional<SaveChoice> AskExportFile(QWidget* parent)
{
    const QString csv = UlvaneHistory::tr("CSV (*.csv)");
    const QString gpx = UlvaneHistory::tr("GPX 1.1 (*.gpx)");
    QString chosen = csv;
    QString path = QFileDialog::getSaveFileName(
        parent, UlvaneHistory::tr("Export the alert history"), QStringLiteral("ulvane-alerts.csv"),
        csv + QStringLiteral(";;") + gpx, &chosen);
    if (path.isEmpty())
        return std::nullopt;
    SaveChoice choice;
    choice.format = chosen == gpx ? ExportFormat::Gpx : ExportFormat::Csv;
    // A name that says its type is what the user means, whichever type the list shows.
    const QString suffix = QFileInfo(path).suffix();
    if (suffix.compare(QLatin1String("gpx"), Qt::CaseInsensitive) == 0)
        choice.format = ExportFormat::Gpx;
    else if (suffix.compare(QLatin1String("csv"), Qt::CaseInsensitive) == 0)
        choice.format = ExportFormat::Csv;
    else if (suffix.isEmpty())
        path +=
            choice.format == ExportFormat::Gpx ? QStringLiteral(".gpx") : QStringLiteral(".csv");
    choice.path = path;
    return choice;
}

UlvaneHistory::UlvaneHistory(AlertHistory& history, SaveDialog saveDialog, QWidget* parent)
    : QDialog(parent), m_history(history),
      m_saveDialog(saveDialog ? std::move(saveDialog) : SaveDialog(AskExportFile)),
      m_metres(ulvane::settings::AlertsUnits() == ulvane::settings::Units::Metres),
      m_locale(ulvane::TextLocale())
{
    setObjectName(QStringLiteral("UlvaneHistory"));
    setWindowTitle(tr("Alert History"));
    resize(760, 360);

    m_lvHistory = new QTreeWidget(this);
    m_lvHistory->setObjectName(QStringLiteral("lvHistory"));
    m_lvHistory->setRootIsDecorated(false);
    m_lvHistory->setUniformRowHeights(true);
    m_lvHistory->setHeaderLabels({tr("Time"), tr("Title"), tr("Kind"),
                                  m_metres ? tr("Distance") : tr("Distance (feet)"),
                                  tr("Position")});
    m_lvHistory->header()->setSectionsClickable(true);
    m_lvHistory->header()->setSortIndicatorShown(true);
    auto* arrows = new SortArrowStyle; // on the application's style, and the header's to keep
    arrows->setParent(m_lvHistory->header());
    m_lvHistory->header()->setStyle(arrows);

    m_pbExport = new QPushButton(tr("Export..."), this);
    m_pbExport->setObjectName(QStringLiteral("pbExport"));
    m_pbClear = new QPushButton(tr("Clear..."), this);
    m_pbClear->setObjectName(QStringLiteral("pbClear"));
    // The kinds that warn, and the rule: a window of their own, so this one keeps its buttons.
    auto* pbKinds = new QPushButton(tr("&Kinds..."), this);
    pbKinds->setObjectName(QStringLiteral("pbKinds"));
    pbKinds->setAccessibleName(tr("Kinds of site and the warning rule"));
    auto* pbClose = new QPushButton(tr("Close"), this);
    pbClose->setObjectName(QStringLiteral("pbClose"));
    for (QPushButton* b : {m_pbExport, m_pbClear, pbKinds, pbClose})
        b->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_pbExport);
    buttons->addWidget(m_pbClear);
    buttons->addWidget(pbKinds);
    buttons->addStretch(1);
    buttons->addWidget(pbClose);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_lvHistory);
    layout->addLayout(buttons);

    connect(m_pbExport, &QPushButton::clicked, this, &UlvaneHistory::pbExportClick);
    connect(m_pbClear, &QPushButton::clicked, this, &UlvaneHistory::pbClearClick);
    connect(pbClose, &QPushButton::clicked, this, &QDialog::accept);
    connect(pbKinds, &QPushButton::clicked, this, [this] {
        KindsWindow window(this);
        window.exec();
    });
    connect(&m_history, &AlertHistory::changed, this, &UlvaneHistory::reload);

    reload();
    m_lvHistory->sortByColumn(TimeColumn, Qt::DescendingOrder);
    m_lvHistory->setSortingEnabled(true);
}

void UlvaneHistory::reload()
{
    m_entries = m_history.Entries().value_or(QList<AlertEntry>{});
    const bool sorting = m_lvHistory->isSortingEnabled();
    m_lvHistory->setSortingEnabled(false); // no sorting while the rows go in
    m_lvHistory->clear();
    QList<QTreeWidgetItem*> items;
    items.reserve(m_entries.size());
    for (const AlertEntry& e : m_entries) {
        auto* item = new HistoryItem;
        const QString time = timeText(e.localTime, m_locale);
        const QString position = positionText(e.siteLatitude, e.siteLongitude, m_locale);
        // An alert the offline cache answered says so where each row begins.
        item->setText(TimeColumn, e.fromCache ? time + tr(" (offline cache)") : time);
        item->setData(TimeColumn, SortKeyRole, QVariant::fromValue<qlonglong>(e.id));
        item->setText(TitleColumn, cellText(e.title));
        item->setData(TitleColumn, SortKeyRole, e.title);
        item->setText(KindColumn, cellText(e.kind));
        item->setData(KindColumn, SortKeyRole, e.kind);
        item->setText(DistanceColumn, distanceText(e.distanceFeet, m_metres, m_locale));
        item->setData(DistanceColumn, SortKeyRole, QVariant::fromValue<qlonglong>(e.distanceFeet));
        item->setTextAlignment(DistanceColumn, Qt::AlignRight | Qt::AlignVCenter);
        item->setText(PositionColumn, position);
        item->setData(PositionColumn, SortKeyRole, position);
        items << item;
    }
    m_lvHistory->addTopLevelItems(items);
    m_lvHistory->setSortingEnabled(sorting);
    // The time in full, never cut to "2026-12-22 0..."; wider is the user's choice.
    const int timeWidth = m_lvHistory->columnWidth(TimeColumn);
    m_lvHistory->resizeColumnToContents(TimeColumn);
    if (m_lvHistory->columnWidth(TimeColumn) < timeWidth)
        m_lvHistory->setColumnWidth(TimeColumn, timeWidth);
    m_pbExport->setEnabled(!m_entries.isEmpty());
    m_pbClear->setEnabled(!m_entries.isEmpty());
}

void UlvaneHistory::pbExportClick()
{
    const std::optional<SaveChoice> choice = m_saveDialog(this);
    if (!choice || choice->path.isEmpty())
        return;
    int leftOut = 0;
    const QString error = WriteHistory(m_entries, choice->format, choice->path, &leftOut);
    if (!error.isEmpty()) {
        ulvane::ShowMessage(tr("The history could not be exported to %1: %2")
                                .arg(QDir::toNativeSeparators(choice->path), error));
        return;
    }
    if (leftOut > 0)
        ulvane::ShowMessage(tr("%n of the alerts were left out of %1: the site's position lies "
                               "outside the range GPX allows.",
                               nullptr, leftOut)
                                .arg(QDir::toNativeSeparators(choice->path)));
}

void UlvaneHistory::pbClearClick()
{
    const QString question =
        m_entries.size() == 1 ? tr("Delete the alert from the history? This cannot be undone.")
                              : tr("Delete all %n alerts from the history? This cannot be undone.",
                                   nullptr, int(m_entries.size()));
    if (ask(this, question) != QMessageBox::Yes)
        return;
    if (!m_history.Clear())
        ulvane::ShowMessage(m_history.TakeNotice());
    reload();
}

} // namespace ulvane::alerts
