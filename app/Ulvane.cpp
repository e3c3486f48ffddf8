#include "app/Ulvane.h"

#include "alerts/AlertChannels.h"
#include "alerts/RoadSettings.h"
#include "alerts/UlvaneHistory.h"
#include "app/Alerts.h"
#include "common/Geo.h"
#include "common/NumberText.h"
#include "common/ServiceText.h"
#include "common/Settings.h"
#include "gps/KelvoLocation.h"
#include "gps/Motion.h"
#include "service/Fetch.h"
#include "service/Globals.h"
#include "service/KelvoService.h"
#include "service/OfflineCacheFile.h"
#include "service/OfflineSites.h"
#include "windows/FormLayout.h"
#include "windows/KelvoImage.h"
#include "windows/KelvoLocations.h"
#include "windows/UlvaneSettings.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

namespace {

QLabel* makeLabel(QWidget* parent, const char* name, const QString& text, const QRect& geometry,
                  bool bordered)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText); // service texts are shown as they are, never as markup
    label->setText(text);
    label->setGeometry(geometry);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    if (bordered) {
        label->setFrameShape(QFrame::Box);
        label->setLineWidth(1);
    }
    return label;
}

QString positionText(float latitude, float longitude)
{
    return QCoreApplication::translate("Ulvane", "Latitude: %1, Longitude: %2")
        .arg(ulvane::SingleText(latitude), ulvane::SingleText(longitude));
}

// What the history keeps of an alert shown now.
ulvane::alerts::AlertEntry alertEntry(const KelvoData& site, const QString& kind, double now,
                                      bool fromCache)
{
    ulvane::alerts::AlertEntry entry;
    ulvane::alerts::SetAlertTime(entry, now);
    entry.siteId = site.ID();
    entry.title = site.Title();
    entry.description = site.Desc();
    entry.kind = kind;
    entry.distanceFeet = site.Distance();
    entry.siteLatitude = site.Latitude();
    entry.siteLongitude = site.Longitude();
    entry.latitude = Globals::CurrentLatitude;
    entry.longitude = Globals::CurrentLongitude;
    entry.fromCache = fromCache;
    return entry;
}

// The warning of the box (and of the notification): the distance in the units chosen, the
// site's kind as the service sent it. The number goes in as %n, as IntegerText writes it.
QString warningText(const QString& devKeys, int feet)
{
    if (ulvane::settings::AlertsUnits() == ulvane::settings::Units::Metres) {
        const int metres = ulvane::MetresFromFeet(feet);
        return devKeys.isEmpty()
                   ? Ulvane::tr("WARNING! You are within %n metres of an Ondari Weapons of Mass "
                                "Destruction site.",
                                nullptr, metres)
                   : Ulvane::tr("WARNING! You are within %n metres of a %1 site.", nullptr, metres)
                         .arg(devKeys);
    }
    return devKeys.isEmpty()
               ? Ulvane::tr("WARNING! You are within %n feet of an Ondari Weapons of Mass "
                            "Destruction site.",
                            nullptr, feet)
               : Ulvane::tr("WARNING! You are within %n feet of a %1 site.", nullptr, feet)
                     .arg(devKeys);
}

constexpr double SecondsPerDay = 86400.0;

} // namespace

Ulvane::Ulvane(ulvane::alerts::AlertServices services, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Ulvane"));
    setWindowTitle(QStringLiteral("Ulvane!"));
    // The designed size is the starting size; the window may be resized or maximised, and
    // every control keeps its place (no layout).
    resize(ulvane::TwipRect(0, 0, 9855, 6000).size());

    m_locationFrame = new QGroupBox(tr("Location Information:"), this);
    m_locationFrame->setObjectName(QStringLiteral("Frame1"));
    m_locationFrame->setGeometry(ulvane::TwipRect(120, 0, 9615, 5055));

    makeLabel(m_locationFrame, "Label5", tr("Title:"), ulvane::TwipRect(120, 240, 615, 255), false);
    m_txtTitle =
        makeLabel(m_locationFrame, "txtTitle", {}, ulvane::TwipRect(1080, 240, 3735, 255), true);
    makeLabel(m_locationFrame, "Label6", tr("Description:"), ulvane::TwipRect(120, 960, 975, 255),
              false);
    m_txtDescription = makeLabel(m_locationFrame, "txtDescription", {},
                                 ulvane::TwipRect(1080, 600, 3735, 4335), true);
    m_txtDescription->setWordWrap(true);
    makeLabel(m_locationFrame, "Label2", tr("Latitude:"), ulvane::TwipRect(4920, 240, 735, 255),
              false);
    m_txtLatitude =
        makeLabel(m_locationFrame, "txtLatitude", {}, ulvane::TwipRect(5640, 240, 855, 255), true);
    makeLabel(m_locationFrame, "Label3", tr("Longitude:"), ulvane::TwipRect(6600, 240, 855, 255),
              false);
    m_txtLongitude =
        makeLabel(m_locationFrame, "txtLongitude", {}, ulvane::TwipRect(7440, 240, 855, 255), true);

    m_thePicture = new KelvoImage(m_locationFrame);
    m_thePicture->setObjectName(QStringLiteral("thePicture"));
    m_thePicture->setGeometry(ulvane::TwipRect(4920, 600, 4695, 3375));

    m_ckGPS = new QCheckBox(tr("Enable read from GPS Device"), m_locationFrame);
    m_ckGPS->setObjectName(QStringLiteral("ckGPS"));
    m_ckGPS->setGeometry(ulvane::TwipRect(4920, 4560, 3015, 375));

    makeLabel(this, "Label1", tr("Current Location:"), ulvane::TwipRect(120, 5160, 1335, 255),
              false);
    m_txtCurLocation =
        makeLabel(this, "txtCurLocation", {}, ulvane::TwipRect(1440, 5160, 3855, 255), false);
    // How reading the receiver goes, in the free strip right of the current position. One
    // line: cut to fit, whole in its tool tip and for screen readers.
    m_txtGpsState =
        makeLabel(this, "txtGpsState", {}, ulvane::TwipRect(5400, 5160, 4335, 255), false);

    m_pbSetup =
        ulvane::MakeButton(this, "pbSetup", tr("Setup"), ulvane::TwipRect(2100, 5520, 1215, 375));
    m_pbSimulate = ulvane::MakeButton(this, "pbSimulate", tr("Simulate Location"),
                                      ulvane::TwipRect(3420, 5520, 1695, 375));
    m_pbGetMap = ulvane::MakeButton(this, "pbGetMap", tr("Get Map"),
                                    ulvane::TwipRect(5220, 5520, 1335, 375));
    m_pbAbout =
        ulvane::MakeButton(this, "pbAbout", tr("About"), ulvane::TwipRect(8400, 5520, 1335, 375));

    // Not of the design: in the free space between Get Map and About, after the designed
    // controls in the tab order.
    m_pbHistory = ulvane::MakeButton(this, "pbHistory", tr("History"),
                                     ulvane::TwipRect(6660, 5520, 1335, 375));

    connect(m_pbAbout, &QPushButton::clicked, this, &Ulvane::openAboutPage);
    connect(m_pbGetMap, &QPushButton::clicked, this, &Ulvane::openMap);
    connect(m_pbSetup, &QPushButton::clicked, this, &Ulvane::openSetup);
    connect(m_pbSimulate, &QPushButton::clicked, this, &Ulvane::simulateLocation);
    connect(m_pbHistory, &QPushButton::clicked, this, &Ulvane::openHistory);

    m_checkTimer = new QTimer(this);
    m_checkTimer->setObjectName(QStringLiteral("LocCheckTimer"));
    m_checkTimer->setTimerType(Qt::PreciseTimer);
    m_checkTimer->setInterval(200);
    connect(m_checkTimer, &QTimer::timeout, this, &Ulvane::tick);

    m_alerts = new ulvane::alerts::AlertChannels(std::move(services), this);

    m_choices = ulvane::alerts::ReadAlertChoices();

    resetState();
    if (ulvane::settings::ServiceOffline()) {
        ulvane::offline::OfflineSites::Options options;
        options.path = ulvane::offline::DefaultCachePath();
        options.origin = m_serviceOrigin;
        options.miles = ulvane::settings::ServiceOfflineMiles();
        options.requestUrl = &Globals::AreaRequestURL;
        options.notLoggedOn = [] { Globals::LogonRenewalDue = -1; };
        m_offline = new ulvane::offline::OfflineSites(std::move(options), this);
        connect(m_offline, &ulvane::offline::OfflineSites::stateChanged, this,
                &Ulvane::ShowGpsState);
    }
    m_checkTimer->start();
}

Ulvane::~Ulvane()
{
    if (m_roadBox)
        m_roadBox->disconnect(this); // no picture for a window that is going
}

// What the window starts from: no position, no logon, no site alerted yet.
void Ulvane::resetState()
{
    Globals::PositionKnown = 0;
    Globals::LogonDone = 0;
    m_serviceOrigin = ulvane::settings::ServiceOrigin();
    Globals::ServiceBaseURL = Globals::ServiceBaseURLFor(m_serviceOrigin);
    m_txtCurLocation->setText(tr("N/A"));
    ShowGpsState();
    Globals::AlertRepeatHours = 1;
    Globals::AlertedLocations = std::make_shared<LocationCollection>();
}

void Ulvane::tick()
{
    // The timer stays stopped for the whole tick, so a tick that waits for the service or for
    // the user puts the next one off instead of letting ticks pile up.
    const auto savedInterval = static_cast<int16_t>(m_checkTimer->interval());
    m_checkTimer->stop();

    // A command waits for the service: its request runs to the end first, then this tick, once.
    if (ulvane::FetchNowWaiting()) {
        if (!m_tickPutOff) {
            m_tickPutOff = true;
            ulvane::RunAfterFetchNow(this, [this] {
                m_tickPutOff = false;
                tick();
            });
        }
        return;
    }

    if (m_ckGPS->checkState() == Qt::Checked) {
        float latitude = 0.0f;
        float longitude = 0.0f;
        KelvoLocation::ReadGpsPosition(latitude, longitude);
        m_simulated = false;
        m_readGps = true;
        Globals::PositionKnown = -1;
        Globals::CurrentLatitude = latitude;
        Globals::CurrentLongitude = longitude;
        m_txtCurLocation->setText(
            positionText(Globals::CurrentLatitude, Globals::CurrentLongitude));
    }
    ShowGpsState();

    // A failed logon, or a guest the service has forgotten, is mended here now and then; the
    // position's last query went out without a valid guest, so it is asked again.
    if (Globals::RenewLogon() == -1)
        m_askAgain = true;

    ProximityCheck();
    showAlertNotice(); // an alert's entry that could not be written is told once it is known

    m_checkTimer->start(savedInterval == 200 ? 2000 : savedInterval);
    emit tickFinished();
}

void Ulvane::ProximityCheck()
{
    if (Globals::PositionKnown != -1)
        return;
    const bool changed = m_askAgain || m_lastCheckedLatitude != Globals::CurrentLatitude ||
                         m_lastCheckedLongitude != Globals::CurrentLongitude;
    const ulvane::alerts::RoadSettings settings = ulvane::alerts::ReadRoadSettings();
    if (settings.rule == ulvane::alerts::AlertRule::Road) {
        roadCheck(settings, changed);
        return;
    }
    if (!changed)
        return;
    m_askAgain = false;

    // Remembered before the query, so a position that finds nothing is not sent again.
    m_lastCheckedLatitude = Globals::CurrentLatitude;
    m_lastCheckedLongitude = Globals::CurrentLongitude;

    KelvoRecord site;
    bool fromCache = false;
    if (!m_offline) {
        site = Globals::FindNearLocation(Globals::CurrentLatitude, Globals::CurrentLongitude);
    } else {
        // The same question goes to the cache when the service gives no answer.
        const Globals::NearAnswer answer =
            Globals::FindNearAnswer(Globals::CurrentLatitude, Globals::CurrentLongitude);
        if (answer.answered) {
            site = answer.site;
            m_offline->ServiceAnswered(Globals::CurrentLatitude, Globals::CurrentLongitude);
        } else {
            site = m_offline->FindNear(Globals::CurrentLatitude, Globals::CurrentLongitude);
            fromCache = site != nullptr;
        }
        ShowGpsState();
    }
    if (!site)
        return;
    const double now = m_alerts->Services().clock();
    if (Globals::ShouldAlert(site, now) != -1)
        return;
    if (mutedKind(site->DevKeys())) {
        m_alerts->RecordMuted(alertEntry(*site, site->DevKeys(), now, fromCache));
        return;
    }
    Alert(*site, fromCache);
}

// Notes a kind met in an answer (saved when it is new, for the Kinds window) and tells whether
// the user has switched it off.
bool Ulvane::mutedKind(const QString& devKeys)
{
    if (m_choices.noteSeen(devKeys)) {
        // The file may have changed meanwhile (the Kinds window): laid under what it holds.
        ulvane::alerts::AlertChoices onDisk = ulvane::alerts::ReadAlertChoices();
        onDisk.noteSeen(devKeys);
        ulvane::alerts::WriteAlertChoices(onDisk); // a file that cannot be written costs no alert
        m_choices = onDisk;
    }
    return m_choices.isMuted(devKeys);
}

void Ulvane::showDetails(const KelvoData& site)
{
    m_txtLatitude->setText(ulvane::SingleText(site.Latitude()));
    m_txtLongitude->setText(ulvane::SingleText(site.Longitude()));
    // A bidirectional override in the service's text would turn the text around it (the
    // distance in the warning): shown and spoken without them, kept as received.
    m_txtTitle->setText(ulvane::WithoutBidiControls(site.Title()));
    m_txtDescription->setText(site.Desc());
}

void Ulvane::Alert(const KelvoData& site, bool fromCache)
{
    showDetails(site);
    const QString devKeys = site.DevKeys();
    const QString warning = warningText(ulvane::WithoutBidiControls(devKeys), site.Distance());

    // The sound, the history's entry, the notification and the speech are started before the
    // box goes up, and none of them holds it up: the entry is written on the history's own
    // thread. Whether the window is active is judged before the box takes the focus.
    const ulvane::alerts::AlertEntry entry =
        alertEntry(site, devKeys, m_alerts->Services().clock(), fromCache);
    m_alerts->Announce(entry, warning, isActiveWindow(), windowIcon().pixmap(48, 48).toImage());

    showMessage(warning); // waits for OK: the picture comes only after it

    m_thePicture->Picture(site.ImageURL());
    showAlertNotice();
}

QMessageBox* Ulvane::RoadWarning() const
{
    return m_roadBox.data();
}

ulvane::alerts::Car Ulvane::currentCar() const
{
    ulvane::alerts::Car car;
    car.latitude = Globals::CurrentLatitude;
    car.longitude = Globals::CurrentLongitude;
    // A simulated position has no motion; nor has a reading switched off.
    if (m_readGps && m_ckGPS->checkState() == Qt::Checked) {
        const KelvoLocation::Motion motion = KelvoLocation::LastMotion();
        car.speedMps = motion.speedMps;
        car.courseDeg = motion.courseDeg;
    }
    return car;
}

// The road rule, at every tick: the warning up closes once its site is passed; a changed
// position asks the service for every site within RangeFeet and judges them all.
void Ulvane::roadCheck(const ulvane::alerts::RoadSettings& settings, bool changed)
{
    using namespace ulvane::alerts;
    const Car car = currentCar();
    const double now = m_alerts->Services().clock();
    closePassedWarning(car, now);
    if (!changed) {
        m_warned = RearmWarned(car, m_warned, settings, now);
        return;
    }
    m_askAgain = false;
    m_lastCheckedLatitude = Globals::CurrentLatitude;
    m_lastCheckedLongitude = Globals::CurrentLongitude;

    LocationCollectionPtr answer =
        Globals::FindNearLocations(Globals::CurrentLatitude, Globals::CurrentLongitude,
                                   static_cast<int16_t>(settings.rangeFeet));
    // The same question goes to the cache when the service gives no answer.
    bool fromCache = false;
    if (m_offline) {
        if (answer) {
            m_offline->ServiceAnswered(Globals::CurrentLatitude, Globals::CurrentLongitude);
        } else {
            answer = m_offline->FindNearAll(Globals::CurrentLatitude, Globals::CurrentLongitude,
                                            settings.rangeFeet);
            fromCache = true;
        }
        ShowGpsState();
    }
    if (!answer || answer->Count() == 0) {
        m_warned = RearmWarned(car, m_warned, settings, now);
        return;
    }
    std::vector<RoadSite> sites;
    sites.reserve(static_cast<size_t>(answer->Count()));
    for (int n = 1; n <= answer->Count(); ++n) {
        const KelvoRecord record = answer->Item(n);
        RoadSite site;
        site.id = record->ID();
        site.latitude = record->Latitude();
        site.longitude = record->Longitude();
        site.distanceFeet = record->Distance();
        site.kind = record->DevKeys();
        site.direction = ParseDirection(record->Direction());
        mutedKind(site.kind); // every kind met counts for the Kinds window
        sites.push_back(std::move(site));
    }
    RoadDecision decision = JudgeRoad(car, sites, m_warned, settings, now);
    m_warned = std::move(decision.warned);
    if (!decision.warns)
        return;
    const KelvoRecord site = answer->Item(static_cast<int>(*decision.warns) + 1);
    if (mutedKind(site->DevKeys())) {
        m_alerts->RecordMuted(alertEntry(*site, site->DevKeys(), now, fromCache));
        return;
    }
    roadAlert(*site, settings, fromCache);
}

// The Part's sentence in a window that waits for no one: the ticks go on beside it.
void Ulvane::roadAlert(const KelvoData& site, const ulvane::alerts::RoadSettings& settings,
                       bool fromCache)
{
    showDetails(site);
    const QString devKeys = site.DevKeys();
    const QString warning = warningText(ulvane::WithoutBidiControls(devKeys), site.Distance());
    const double now = m_alerts->Services().clock();
    const ulvane::alerts::AlertEntry entry = alertEntry(site, devKeys, now, fromCache);
    m_alerts->Announce(entry, warning, isActiveWindow(), windowIcon().pixmap(48, 48).toImage(),
                       ulvane::alerts::AheadText(ulvane::WithoutBidiControls(devKeys),
                                                 site.Distance(), ulvane::settings::AlertsUnits()));

    // A newer warning takes the place of the one up; the older one's picture is not fetched.
    if (m_roadBox) {
        m_roadBox->disconnect(this);
        m_roadBox->close();
        m_roadBox->deleteLater();
    }
    auto* box = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("Ulvane"), warning,
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("roadWarning"));
    box->setTextFormat(Qt::PlainText);
    box->setWindowModality(Qt::NonModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_roadBoxSite = {site.Latitude(),     site.Longitude(),   now,
                     settings.boxSeconds, settings.rearmFeet, site.ImageURL()};
    connect(box, &QDialog::finished, this, &Ulvane::roadWarningGone);
    m_roadBox = box;
    box->show();
}

void Ulvane::closePassedWarning(const ulvane::alerts::Car& car, double now)
{
    if (!m_roadBox)
        return;
    using namespace ulvane::geo;
    const RoadWarningSite& s = m_roadBoxSite;
    const double metres = DistanceMetres(car.latitude, car.longitude, s.latitude, s.longitude);
    const bool moving = !car.speedMps || *car.speedMps >= ulvane::alerts::kStandingMps;
    const bool behind =
        car.courseDeg && moving && metres > 0 &&
        AngleBetween(InitialBearing(car.latitude, car.longitude, s.latitude, s.longitude),
                     *car.courseDeg) > ulvane::alerts::kNearAheadDegrees;
    const bool left = metres / kMetresPerFoot > s.rearmFeet;
    // A clock set back closes it too, rather than leaving it up for good.
    const double shownFor = (now - s.shownAt) * SecondsPerDay;
    const bool expired = shownFor >= s.boxSeconds || shownFor < 0;
    if (behind || left || expired)
        m_roadBox->done(QMessageBox::Ok);
}

void Ulvane::roadWarningGone()
{
    m_roadBox = nullptr;
    m_thePicture->Picture(m_roadBoxSite.imageUrl); // once the box has gone, as under the seed
    showAlertNotice();
}

void Ulvane::showMessage(const QString& text)
{
    m_alerts->Services().messageBox(text);
}

void Ulvane::showAlertNotice()
{
    const QString notice = m_alerts->TakeNotice();
    if (!notice.isEmpty())
        showMessage(notice);
}

void Ulvane::openHistory()
{
    ulvane::alerts::UlvaneHistory window(m_alerts->History(), m_alerts->Services().exportDialog,
                                         this);
    showAlertNotice(); // a history file set aside while the window loaded it
    window.exec();
    m_choices = ulvane::alerts::ReadAlertChoices(); // the Kinds window may have changed them
}

void Ulvane::openAboutPage()
{
    QDesktopServices::openUrl(QUrl(m_serviceOrigin + QStringLiteral("/menu/Ulvane.aspx")));
}

void Ulvane::openMap()
{
    if (Globals::CurrentLatitude == 0.0f) {
        showMessage(tr("Sorry, your current location isn't known, so a map can't be displayed"));
        return;
    }
    const QString url = ulvane::settings::MapOrigin() +
                        QStringLiteral("/maps/map.adp?latlongtype=decimal&latitude=") +
                        ulvane::SingleText(Globals::CurrentLatitude) +
                        QStringLiteral("&longitude=") +
                        ulvane::SingleText(Globals::CurrentLongitude);
    QDesktopServices::openUrl(QUrl(url));
}

void Ulvane::openSetup()
{
    QPointer<UlvaneSettings> window =
        new UlvaneSettings(KelvoLocation::ChosenPort(), KelvoLocation::ChosenBaud());
    window->exec();
    if (window && window->confirmed())
        KelvoLocation::SelectGpsPort(window->port(), window->baud());
    delete window.data();
}

void Ulvane::simulateLocation()
{
    m_ckGPS->setCheckState(Qt::Unchecked);

    QPointer<KelvoLocations> window = new KelvoLocations();
    window->exec();
    delete window.data();

    const KelvoRecord record = Globals::SimulatedLocation;
    if (!record)
        return;
    m_txtCurLocation->setText(positionText(record->Latitude(), record->Longitude()));
    Globals::CurrentLatitude = record->Latitude();
    Globals::CurrentLongitude = record->Longitude();
    Globals::PositionKnown = -1;
    Globals::AlertedLocations = std::make_shared<LocationCollection>();
    m_warned.clear();
    m_simulated = true;
    m_readGps = false;
    ShowGpsState();
}

void Ulvane::ShowGpsState()
{
    QString text;
    if (m_ckGPS->checkState() == Qt::Checked)
        text = KelvoLocation::StateText(KelvoLocation::LastRead());
    else if (m_simulated)
        text = tr("GPS: reading off; a simulated position is shown");
    else
        text = tr("GPS: reading off");
    // What the cache says comes first: while it answers, it is what the driver must know.
    if (m_offline) {
        const QString offline = m_offline->StateText();
        if (!offline.isEmpty())
            text = offline + QStringLiteral("; ") + text;
    }
    if (m_txtGpsState->accessibleName() == text)
        return;
    m_txtGpsState->setAccessibleName(text);
    m_txtGpsState->setToolTip(text);
    m_txtGpsState->setText(
        m_txtGpsState->fontMetrics().elidedText(text, Qt::ElideRight, m_txtGpsState->width()));
}
