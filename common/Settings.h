#pragma once
// The program's settings file: QSettings INI, organization "Ulvane", application "Ulvane"
// ($XDG_CONFIG_HOME/Ulvane/Ulvane.ini). A missing file or key means its default; the program
// never writes the file. Read at each call, so an edited file counts at the next use. A value
// with an unquoted comma, which the INI format takes for a list, is the text as written.

#include <QString>

namespace ulvane::settings {

QString ServiceOrigin();             // Service/Origin, http://127.0.0.1:8765
QString FallbackPassword();          // Service/FallbackPassword, mirol
QString MapOrigin();                 // Map/Origin, http://www.mapquest.com
QString SerialDevice(int comNumber); // Serial/COM1..COM4, /dev/ttyS0../dev/ttyS3; empty otherwise
                                     // (a device path, or gpsd://[host][:port][/device])
bool GpsAnyTalker();                 // Gps/AnyTalker, false: GLL from any talker counts
bool GpsValidOnly();                 // Gps/ValidOnly, false: only fixes marked valid count
bool GpsChecksum();                  // Gps/Checksum, false: only sentences with a matching *hh

QString UiLanguage(); // Ui/Language: a translation to load ("de", "fr"; "en" the built-in English);
                      // empty: the system's languages

enum class Units { Feet, Metres };
Units AlertsUnits(); // Alerts/Units: feet or metres (also "meters") in the texts shown and
                     // spoken; feet (the wire is always in feet)

enum class NotifyWhen { Auto, Always, Never };
NotifyWhen AlertsNotify();    // Alerts/Notify: auto (main window not active), always, never; auto
bool AlertsSpeak();           // Alerts/Speak: true, yes, on or 1 speak the warning; false
bool ServiceOffline();        // Service/Offline, false: keep the area's sites, answer from them
                              // while the service cannot be reached
double ServiceOfflineMiles(); // Service/OfflineMiles, 30: the area's radius, more than 0 and
                              // at most 50 (more is 50; not a number, or 0 or less, is 30)
int AlertsNotifySeconds(); // Alerts/NotifySeconds: how long a notification stays, 0 until closed;
                           // 30 (a value that is not a whole number from 0 to 86400 is the default)

} // namespace ulvane::settings
