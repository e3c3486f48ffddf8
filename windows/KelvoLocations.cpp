#include "windows/KelvoLocations.h"

#include "common/Message.h"
#include "common/NumberText.h"
#include "common/ServiceText.h"
#include "service/Globals.h"
#include "service/KelvoService.h"
#include "windows/FormLayout.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QUrl>

namespace {

QString introText()
{
    QString host = QUrl(Globals::ServiceBaseURL).host();
    if (host.isEmpty())
        host = KelvoLocations::tr("location service");
    // Short enough to stay at three lines in the label's 41 pixels, even for a long host name.
    return KelvoLocations::tr("The %1 web site lists these possible locations of Ondari Weapons "
                              "of Mass Destruction.  Select a location to simulate being near it.")
        .arg(host);
}

// The list loads synchronously; the wait cursor shows it, and goes on every way out.
void loadWithWaitCursor()
{
    struct WaitCursor final
    {
        WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
        ~WaitCursor() { QApplication::restoreOverrideCursor(); }
        WaitCursor(const WaitCursor&) = delete;
        WaitCursor& operator=(const WaitCursor&) = delete;
    } waiting;
    Globals::LoadLocationList();
}

} // namespace

KelvoLocations::KelvoLocations(QWidget* parent)
    : QDialog(parent), m_intro{new QLabel(this)}, m_siteLines{new QListWidget(this)},
      m_useButton{ulvane::MakeButton(this, "pbUse", tr("Use location"),
                                     ulvane::TwipRect(1080, 6000, 1215, 375))},
      m_refreshButton{ulvane::MakeButton(this, "pbRefresh", tr("Refresh"),
                                         ulvane::TwipRect(2400, 6000, 1095, 375))},
      m_cancelButton{ulvane::MakeButton(this, "pbCancel", tr("Cancel"),
                                        ulvane::TwipRect(3600, 6000, 1215, 375))}
{
    setObjectName(QStringLiteral("KelvoLocations"));
    setWindowTitle(tr("List of Locations"));
    setFixedSize(5985 / 15, 6495 / 15);

    m_intro->setObjectName(QStringLiteral("Label1"));
    m_intro->setTextFormat(Qt::PlainText);
    m_intro->setWordWrap(true);
    m_intro->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_intro->setGeometry(ulvane::TwipRect(120, 120, 5775, 615));
    m_intro->setText(introText());

    // A line is tied to its record by its position alone: never sorted.
    m_siteLines->setObjectName(QStringLiteral("lbLocations"));
    m_siteLines->setSelectionMode(QAbstractItemView::SingleSelection);
    m_siteLines->setSortingEnabled(false);
    m_siteLines->setGeometry(ulvane::TwipRect(120, 840, 5655, 4935));
    // Double-clicks anywhere in the box count, on a line or not, as "Use location" does.
    m_siteLines->viewport()->installEventFilter(this);

    setTabOrder(m_refreshButton, m_useButton);
    setTabOrder(m_useButton, m_cancelButton);
    setTabOrder(m_cancelButton, m_siteLines);
    m_refreshButton->setFocus();

    connect(m_refreshButton, &QPushButton::clicked, this, &KelvoLocations::refresh);
    connect(m_useButton, &QPushButton::clicked, this, &KelvoLocations::useSelected);
    connect(m_cancelButton, &QPushButton::clicked, this, &KelvoLocations::cancel);

    Load();
}

bool KelvoLocations::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_siteLines->viewport() && event->type() == QEvent::MouseButtonDblClick &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        useSelected();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void KelvoLocations::keyPressEvent(QKeyEvent* event)
{
    // A dialog closes on Escape as its close box would, which re-applies the earlier pick in
    // the main window; no key is bound here.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void KelvoLocations::Load()
{
    // Loaded once per run; a failed load stays empty until "Refresh".
    if (!Globals::LocationList)
        loadWithWaitCursor();
    fillList();
}

void KelvoLocations::fillList()
{
    if (!Globals::LocationList)
        return;
    const LocationCollection& list = *Globals::LocationList;
    for (int n = 1; n <= list.Count(); ++n)
        if (const KelvoRecord record = list.Item(n))
            AddLocationLine(*record);
}

void KelvoLocations::AddLocationLine(const KelvoData& record)
{
    // Without bidirectional overrides, which would turn the position after the title around.
    m_siteLines->addItem(ulvane::WithoutBidiControls(record.Title()) + QStringLiteral("  -   (") +
                         ulvane::SingleText(record.Latitude()) + QStringLiteral(", ") +
                         ulvane::SingleText(record.Longitude()) + QStringLiteral(")"));
}

void KelvoLocations::refresh()
{
    loadWithWaitCursor();
    m_siteLines->clear();
    fillList();
}

void KelvoLocations::useSelected()
{
    const QList<QListWidgetItem*> selected = m_siteLines->selectedItems();
    if (selected.isEmpty()) {
        ulvane::ShowMessage(tr("Please select a location to use"));
        return;
    }
    const int index = m_siteLines->row(selected.first());
    const KelvoRecord record =
        Globals::LocationList ? Globals::LocationList->Item(index + 1) : nullptr;
    if (!record)
        return; // lines and list always match; nothing to hand back otherwise

    // The record held by the list itself, not a copy, so the shift adds up with each use.
    Globals::SimulatedLocation = record;
    record->setLongitude(static_cast<float>(static_cast<double>(record->Longitude()) + 0.00001));
    accept();
}

void KelvoLocations::cancel()
{
    Globals::SimulatedLocation = nullptr;
    reject();
}
