#pragma once
// The main window: the current position, the details of the last site that alerted, the GPS
// switch and the four commands. Its check timer drives everything that happens without the
// user: each tick reads the receiver (when enabled) and then runs the proximity check.

#include "alerts/AlertChoices.h"
#include "alerts/AlertServices.h"
#include "alerts/RoadRule.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>

class QCheckBox;
class QGroupBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QTimer;
class KelvoImage;
namespace ulvane::alerts {
class AlertChannels;
}
namespace ulvane::offline {
class OfflineSites;
}

class Ulvane final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(Ulvane)
public:
    /// services: what an alert reaches (the box, the sound, ...); the real ones by default.
    explicit Ulvane(ulvane::alerts::AlertServices services = {}, QWidget* parent = nullptr);
    ~Ulvane() override;

    /// The proximity check: asks the service about a changed position and alerts.
    void ProximityCheck();

    QTimer* LocCheckTimer() const { return m_checkTimer; }
    KelvoImage* thePicture() const { return m_thePicture; }
    float LastCheckedLatitude() const { return m_lastCheckedLatitude; }
    float LastCheckedLongitude() const { return m_lastCheckedLongitude; }
    /// The offline cache (Service/Offline), or null when it is off.
    ulvane::offline::OfflineSites* OfflineCache() const { return m_offline; }
    /// The road rule's warning while it is up (it waits for no one); null otherwise.
    QMessageBox* RoadWarning() const;

signals:
    /// Emitted at the end of every tick (tests and diagnostics).
    void tickFinished();

private:
    void resetState();
    void tick();
    void Alert(const class KelvoData& site, bool fromCache);
    void roadCheck(const ulvane::alerts::RoadSettings& settings, bool changed);
    void roadAlert(const class KelvoData& site, const ulvane::alerts::RoadSettings& settings,
                   bool fromCache);
    void closePassedWarning(const ulvane::alerts::Car& car, double now);
    void roadWarningGone();
    ulvane::alerts::Car currentCar() const;
    void showDetails(const class KelvoData& site);
    bool mutedKind(const QString& devKeys);
    void openAboutPage();
    void openMap();
    void openSetup();
    void simulateLocation();
    void openHistory();
    void showMessage(const QString& text);
    void showAlertNotice();
    void ShowGpsState();

    QGroupBox* m_locationFrame = nullptr;
    QLabel* m_txtTitle = nullptr;
    QLabel* m_txtDescription = nullptr;
    QLabel* m_txtLatitude = nullptr;
    QLabel* m_txtLongitude = nullptr;
    QCheckBox* m_ckGPS = nullptr;
    QLabel* m_txtCurLocation = nullptr;
    QLabel* m_txtGpsState = nullptr;
    QPushButton* m_pbSetup = nullptr;
    QPushButton* m_pbSimulate = nullptr;
    QPushButton* m_pbGetMap = nullptr;
    QPushButton* m_pbAbout = nullptr;
    QPushButton* m_pbHistory = nullptr;
    KelvoImage* m_thePicture = nullptr;
    QTimer* m_checkTimer = nullptr;
    ulvane::offline::OfflineSites* m_offline = nullptr;

    bool m_tickPutOff = false; // a tick waits for a command's request to end
    float m_lastCheckedLatitude = 0.0f;
    float m_lastCheckedLongitude = 0.0f;
    bool m_askAgain = false;  // a new guest logged on: the position is asked about again
    bool m_simulated = false; // the position shown was picked under Simulate Location
    QString m_serviceOrigin;
    bool m_readGps = false; // this tick's position came from the receiver (its motion counts)

    // The road rule: the sites that have warned, and the one warning up, which closes itself.
    ulvane::alerts::WarnedSites m_warned;
    QPointer<QMessageBox> m_roadBox;
    struct RoadWarningSite
    {
        double latitude = 0;
        double longitude = 0;
        double shownAt = 0; // day count
        int boxSeconds = 20;
        int rearmFeet = 1300;
        QString imageUrl;
    } m_roadBoxSite;
    ulvane::alerts::AlertChoices m_choices; // the kinds met and those switched off
    // The last child: it goes after the others, so a picture download is cut off before the
    // channels' threads are stopped.
    ulvane::alerts::AlertChannels* m_alerts = nullptr;
};
