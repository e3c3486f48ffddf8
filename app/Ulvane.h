#pragma once
// The main window: the current position, the details of the last site that alerted, the GPS
// switch and the four commands. Its check timer drives everything that happens without the
// user: each tick reads the receiver (when enabled) and then runs the proximity check.

#include <QString>
#include <QWidget>

#include <cstdint>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTimer;
class KelvoImage;
namespace ulvane::alerts {
class AlertChannels;
}

class Ulvane final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(Ulvane)
public:
    explicit Ulvane(QWidget* parent = nullptr);
    ~Ulvane() override;

    /// The proximity check: asks the service about a changed position and alerts.
    void ProximityCheck();

    QTimer* LocCheckTimer() const { return m_LocCheckTimer; }
    KelvoImage* thePicture() const { return m_thePicture; }
    float LastCheckedLatitude() const { return m_LastCheckedLatitude; }
    float LastCheckedLongitude() const { return m_LastCheckedLongitude; }

signals:
    /// Emitted at the end of every tick (tests and diagnostics).
    void tickFinished();

private:
    void FormLoad();
    void LocCheckTimerTimer();
    void Alert(const class KelvoData& site);
    void pbAboutClick();
    void pbGetMapClick();
    void pbSetupClick();
    void pbSimulateClick();
    void pbHistoryClick();
    ulvane::alerts::AlertChannels& alertChannels();
    void showAlertNotice();
    void ShowGpsState();

    QGroupBox* m_Frame1 = nullptr;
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
    QTimer* m_LocCheckTimer = nullptr;

    bool m_tickPutOff = false; // a tick waits for a command's request to end
    float m_LastCheckedLatitude = 0.0f;
    float m_LastCheckedLongitude = 0.0f;
    bool m_simulated = false; // the position shown was picked under Simulate Location
    QString m_serviceOrigin;
    // Made at first use, as a child: it goes after the other children, so a picture download
    // is cut off before its threads are stopped.
    ulvane::alerts::AlertChannels* m_alerts = nullptr;
};
