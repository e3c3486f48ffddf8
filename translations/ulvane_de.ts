<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>KelvoLocation</name>
    <message>
        <source>%1 at %2 baud</source>
        <translation>%1 mit %2 Baud</translation>
    </message>
    <message>
        <source>%1, rate set by gpsd</source>
        <translation>%1, Rate von gpsd bestimmt</translation>
    </message>
    <message>
        <source>GPS: not read yet</source>
        <translation>GPS: noch nicht gelesen</translation>
    </message>
    <message>
        <source>position read</source>
        <translation>Position gelesen</translation>
    </message>
    <message>
        <source>gpsd has no receiver</source>
        <translation>gpsd hat keinen Empfänger</translation>
    </message>
    <message>
        <source>gpsd has no fix</source>
        <translation>gpsd hat keinen Fix</translation>
    </message>
    <message>
        <source>no report from gpsd in the last read</source>
        <translation>beim letzten Lesen keine Meldung von gpsd</translation>
    </message>
    <message>
        <source>no $GPGLL; the receiver sends $%1GLL: set Gps/AnyTalker</source>
        <translation>kein $GPGLL; der Empfänger sendet $%1GLL: Gps/AnyTalker setzen</translation>
    </message>
    <message>
        <source>no valid fix in the last read, Gps/ValidOnly</source>
        <translation>beim letzten Lesen kein gültiger Fix, Gps/ValidOnly</translation>
    </message>
    <message>
        <source>checksums do not match, Gps/Checksum</source>
        <translation>Prüfsummen stimmen nicht, Gps/Checksum</translation>
    </message>
    <message>
        <source>open, no position in the last read</source>
        <translation>geöffnet, beim letzten Lesen keine Position</translation>
    </message>
    <message>
        <source>cannot open, showing the built-in position</source>
        <translation>lässt sich nicht öffnen, die eingebaute Position wird gezeigt</translation>
    </message>
    <message>
        <source>; a gpsd answers on %1, it may hold the receiver: set Serial/COM%2=gpsd://%1</source>
        <translation>; ein gpsd antwortet auf %1 und belegt vielleicht den Empfänger: Serial/COM%2=gpsd://%1 setzen</translation>
    </message>
    <message>
        <source>connecting to gpsd, nothing read yet</source>
        <translation>Verbindung zu gpsd wird aufgebaut, noch nichts gelesen</translation>
    </message>
    <message>
        <source>gpsd went away, trying again</source>
        <translation>gpsd nicht mehr erreichbar, neuer Versuch läuft</translation>
    </message>
    <message>
        <source>the receiver went away, trying again</source>
        <translation>Empfänger getrennt, neuer Versuch läuft</translation>
    </message>
</context>
<context>
    <name>KelvoLocations</name>
    <message>
        <source>location service</source>
        <translation>des Standortdienstes</translation>
    </message>
    <message>
        <source>The %1 web site lists these possible locations of Ondari Weapons of Mass Destruction.  Select a location to simulate being near it.</source>
        <translation>Die Website %1 führt diese möglichen Standorte von Ondari-Massenvernichtungswaffen auf.  Wählen Sie einen Standort, um seine Nähe zu simulieren.</translation>
    </message>
    <message>
        <source>Use location</source>
        <translation>Übernehmen</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>Neu laden</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>List of Locations</source>
        <translation>Liste der Standorte</translation>
    </message>
    <message>
        <source>Please select a location to use</source>
        <translation>Bitte wählen Sie einen Standort aus</translation>
    </message>
</context>
<context>
    <name>KelvoService</name>
    <message>
        <source>Unable to get Kelvo guest account info</source>
        <translation>Die Angaben zum Kelvo-Gastkonto konnten nicht abgerufen werden</translation>
    </message>
    <message>
        <source>Unable to logon guest account</source>
        <translation>Anmeldung mit dem Gastkonto fehlgeschlagen</translation>
    </message>
    <message>
        <source>Unable to load location list</source>
        <translation>Die Standortliste konnte nicht geladen werden</translation>
    </message>
</context>
<context>
    <name>Ulvane</name>
    <message>
        <source>Latitude: %1, Longitude: %2</source>
        <translation>Breite: %1, Länge: %2</translation>
    </message>
    <message numerus="yes">
        <source>WARNING! You are within %n metres of an Ondari Weapons of Mass Destruction site.</source>
        <translation>
            <numerusform>WARNUNG! Sie sind höchstens %n&#xa0;Meter von einem Standort von Ondari-Massenvernichtungswaffen entfernt.</numerusform>
            <numerusform>WARNUNG! Sie sind höchstens %n&#xa0;Meter von einem Standort von Ondari-Massenvernichtungswaffen entfernt.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>WARNING! You are within %n metres of a %1 site.</source>
        <translation>
            <numerusform>WARNUNG! Sie sind höchstens %n&#xa0;Meter von einem Standort vom Typ „%1“ entfernt.</numerusform>
            <numerusform>WARNUNG! Sie sind höchstens %n&#xa0;Meter von einem Standort vom Typ „%1“ entfernt.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>WARNING! You are within %n feet of an Ondari Weapons of Mass Destruction site.</source>
        <translation>
            <numerusform>WARNUNG! Sie sind höchstens %n&#xa0;Fuß von einem Standort von Ondari-Massenvernichtungswaffen entfernt.</numerusform>
            <numerusform>WARNUNG! Sie sind höchstens %n&#xa0;Fuß von einem Standort von Ondari-Massenvernichtungswaffen entfernt.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>WARNING! You are within %n feet of a %1 site.</source>
        <translation>
            <numerusform>WARNUNG! Sie sind höchstens %n&#xa0;Fuß von einem Standort vom Typ „%1“ entfernt.</numerusform>
            <numerusform>WARNUNG! Sie sind höchstens %n&#xa0;Fuß von einem Standort vom Typ „%1“ entfernt.</numerusform>
        </translation>
    </message>
    <message>
        <source>Location Information:</source>
        <translation>Standortangaben:</translation>
    </message>
    <message>
        <source>Title:</source>
        <translation>Titel:</translation>
    </message>
    <message>
        <source>Description:</source>
        <translation>Details:</translation>
    </message>
    <message>
        <source>Latitude:</source>
        <translation>Breite:</translation>
    </message>
    <message>
        <source>Longitude:</source>
        <translation>Länge:</translation>
    </message>
    <message>
        <source>Enable read from GPS Device</source>
        <translation>Vom GPS-Gerät lesen</translation>
    </message>
    <message>
        <source>Current Location:</source>
        <translation>Aktuelle Position:</translation>
    </message>
    <message>
        <source>Setup</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>Simulate Location</source>
        <translation>Standort simulieren</translation>
    </message>
    <message>
        <source>Get Map</source>
        <translation>Karte zeigen</translation>
    </message>
    <message>
        <source>About</source>
        <translation>Info</translation>
    </message>
    <message>
        <source>History</source>
        <translation>Verlauf</translation>
    </message>
    <message>
        <source>N/A</source>
        <translation>k. A.</translation>
    </message>
    <message>
        <source>Sorry, your current location isn&apos;t known, so a map can&apos;t be displayed</source>
        <translation>Ihre aktuelle Position ist leider nicht bekannt, daher kann keine Karte angezeigt werden</translation>
    </message>
    <message>
        <source>GPS: reading off; a simulated position is shown</source>
        <translation>GPS: Lesen aus; eine simulierte Position wird gezeigt</translation>
    </message>
    <message>
        <source>GPS: reading off</source>
        <translation>GPS: Lesen aus</translation>
    </message>
</context>
<context>
    <name>UlvaneSettings</name>
    <message>
        <source>Settings</source>
        <translation>Einstellungen</translation>
    </message>
    <message>
        <source>COM Port</source>
        <translation>COM-Port</translation>
    </message>
    <message>
        <source>Baud Rate</source>
        <translation>Baudrate</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
</context>
<context>
    <name>ulvane::alerts::AlertHistory</name>
    <message>
        <source>out of memory</source>
        <translation>kein Speicher mehr frei</translation>
    </message>
    <message>
        <source>the file is read-only</source>
        <translation>die Datei ist schreibgeschützt</translation>
    </message>
    <message>
        <source>it is not an SQLite database</source>
        <translation>die Datei ist keine SQLite-Datenbank</translation>
    </message>
    <message>
        <source>it is damaged: %1</source>
        <translation>die Datei ist beschädigt: %1</translation>
    </message>
    <message>
        <source>it is not an Ulvane alert history</source>
        <translation>die Datei ist kein Ulvane-Alarmverlauf</translation>
    </message>
    <message>
        <source>it was written by another version of Ulvane (history format %1, this version reads %2)</source>
        <translation>die Datei wurde von einer anderen Version von Ulvane geschrieben (Verlaufsformat %1, diese Version liest %2)</translation>
    </message>
    <message>
        <source>its table of alerts is missing or incomplete</source>
        <translation>die Tabelle der Alarme fehlt oder ist unvollständig</translation>
    </message>
    <message>
        <source>The alert history %1 cannot be read (%2), and it could not be set aside. Alerts are not being recorded until it is moved away.</source>
        <translation>Der Alarmverlauf %1 kann nicht gelesen werden (%2) und ließ sich nicht beiseitelegen. Alarme werden erst wieder aufgezeichnet, wenn er entfernt wurde.</translation>
    </message>
    <message>
        <source>The alert history %1 could not be read: %2. It was kept as %3, and a new history was begun.</source>
        <translation>Der Alarmverlauf %1 konnte nicht gelesen werden: %2. Er wurde als %3 aufbewahrt, und ein neuer Verlauf wurde begonnen.</translation>
    </message>
    <message>
        <source>The alert history %1 could not be created: %2. Alerts are not being recorded.</source>
        <translation>Der Alarmverlauf %1 konnte nicht angelegt werden: %2. Alarme werden nicht aufgezeichnet.</translation>
    </message>
    <message>
        <source>The folder %1 for the alert history could not be made. Alerts are not being recorded.</source>
        <translation>Der Ordner %1 für den Alarmverlauf konnte nicht angelegt werden. Alarme werden nicht aufgezeichnet.</translation>
    </message>
    <message>
        <source>The alert history %1 cannot be opened: %2. Alerts are not being recorded.</source>
        <translation>Der Alarmverlauf %1 lässt sich nicht öffnen: %2. Alarme werden nicht aufgezeichnet.</translation>
    </message>
    <message>
        <source>An alert could not be written to the history %1: %2.</source>
        <translation>Ein Alarm konnte nicht in den Verlauf %1 geschrieben werden: %2.</translation>
    </message>
    <message>
        <source>The alert history %1 could not be read: %2.</source>
        <translation>Der Alarmverlauf %1 konnte nicht gelesen werden: %2.</translation>
    </message>
    <message>
        <source>The alert history %1 could not be cleared: %2.</source>
        <translation>Der Alarmverlauf %1 konnte nicht geleert werden: %2.</translation>
    </message>
</context>
<context>
    <name>ulvane::alerts::KindsWindow</name>
    <message>
        <source>Kinds of Site</source>
        <translation>Arten von Orten</translation>
    </message>
    <message>
        <source>&amp;Warn only for sites ahead, early enough, once per pass</source>
        <translation>Nur vor Orten &amp;voraus warnen, rechtzeitig, einmal je Vorbeifahrt</translation>
    </message>
    <message>
        <source>Warnings that fit the road</source>
        <translation>Warnungen passend zur Straße</translation>
    </message>
    <message>
        <source>&amp;Kinds met so far (unticked: recorded, never shown or heard):</source>
        <translation>Bisher angetroffene &amp;Arten (ohne Haken: aufgezeichnet, nie gezeigt oder gesprochen):</translation>
    </message>
    <message>
        <source>Kinds of site</source>
        <translation>Arten von Orten</translation>
    </message>
    <message>
        <source>The choices could not be saved to %1</source>
        <translation>Die Auswahl konnte nicht in %1 gespeichert werden</translation>
    </message>
</context>
<context>
    <name>ulvane::alerts::RoadRule</name>
    <message>
        <source>Ondari Weapons of Mass Destruction site ahead</source>
        <translation>Standort von Ondari-Massenvernichtungswaffen voraus</translation>
    </message>
    <message numerus="yes">
        <source>Ondari Weapons of Mass Destruction site ahead, %n metres</source>
        <translation>
            <numerusform>Standort von Ondari-Massenvernichtungswaffen voraus, in %n Meter</numerusform>
            <numerusform>Standort von Ondari-Massenvernichtungswaffen voraus, in %n Metern</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Ondari Weapons of Mass Destruction site ahead, %n feet</source>
        <translation>
            <numerusform>Standort von Ondari-Massenvernichtungswaffen voraus, in %n Fuß</numerusform>
            <numerusform>Standort von Ondari-Massenvernichtungswaffen voraus, in %n Fuß</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 ahead</source>
        <translation>%1 voraus</translation>
    </message>
    <message numerus="yes">
        <source>%1 ahead, %n metres</source>
        <translation>
            <numerusform>%1 voraus, in %n Meter</numerusform>
            <numerusform>%1 voraus, in %n Metern</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 ahead, %n feet</source>
        <translation>
            <numerusform>%1 voraus, in %n Fuß</numerusform>
            <numerusform>%1 voraus, in %n Fuß</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ulvane::alerts::SpeechEngine</name>
    <message numerus="yes">
        <source>Ondari Weapons of Mass Destruction site, %n metres.</source>
        <translation>
            <numerusform>Standort von Ondari-Massenvernichtungswaffen, %n Meter.</numerusform>
            <numerusform>Standort von Ondari-Massenvernichtungswaffen, %n Meter.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 site, %n metres.</source>
        <translation>
            <numerusform>Standort %1, %n Meter.</numerusform>
            <numerusform>Standort %1, %n Meter.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Ondari Weapons of Mass Destruction site, %n feet.</source>
        <translation>
            <numerusform>Standort von Ondari-Massenvernichtungswaffen, %n Fuß.</numerusform>
            <numerusform>Standort von Ondari-Massenvernichtungswaffen, %n Fuß.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 site, %n feet.</source>
        <translation>
            <numerusform>Standort %1, %n Fuß.</numerusform>
            <numerusform>Standort %1, %n Fuß.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ulvane::alerts::UlvaneHistory</name>
    <message>
        <source>%1, %2</source>
        <extracomment>A position in the history, latitude then longitude: a separator that the locale&apos;s decimal comma cannot be mistaken for.</extracomment>
        <translation>%1; %2</translation>
    </message>
    <message>
        <source>%1 m (%2 ft)</source>
        <translation>%1&#xa0;m (%2&#xa0;Fuß)</translation>
    </message>
    <message>
        <source>CSV (*.csv)</source>
        <translation>CSV (*.csv)</translation>
    </message>
    <message>
        <source>GPX 1.1 (*.gpx)</source>
        <translation>GPX 1.1 (*.gpx)</translation>
    </message>
    <message>
        <source>Export the alert history</source>
        <translation>Alarmverlauf exportieren</translation>
    </message>
    <message>
        <source>Alert History</source>
        <translation>Alarmverlauf</translation>
    </message>
    <message>
        <source>Time</source>
        <translation>Zeitpunkt</translation>
    </message>
    <message>
        <source>Title</source>
        <translation>Titel</translation>
    </message>
    <message>
        <source>Kind</source>
        <translation>Art</translation>
    </message>
    <message>
        <source>Distance</source>
        <translation>Entfernung</translation>
    </message>
    <message>
        <source>Distance (feet)</source>
        <translation>Entfernung (Fuß)</translation>
    </message>
    <message>
        <source>Position</source>
        <translation>Position</translation>
    </message>
    <message>
        <source>Export...</source>
        <translation>Exportieren…</translation>
    </message>
    <message>
        <source>Clear...</source>
        <translation>Leeren…</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>The history could not be exported to %1: %2</source>
        <translation>Der Verlauf konnte nicht nach %1 exportiert werden: %2</translation>
    </message>
    <message numerus="yes">
        <source>%n of the alerts were left out of %1: the site&apos;s position lies outside the range GPX allows.</source>
        <translation>
            <numerusform>%n Alarm fehlt in %1: Die Position seines Standorts liegt außerhalb des Bereichs, den GPX zulässt.</numerusform>
            <numerusform>%n Alarme fehlen in %1: Die Position ihres Standorts liegt außerhalb des Bereichs, den GPX zulässt.</numerusform>
        </translation>
    </message>
    <message>
        <source>Delete the alert from the history? This cannot be undone.</source>
        <translation>Den Alarm aus dem Verlauf löschen? Das lässt sich nicht rückgängig machen.</translation>
    </message>
    <message numerus="yes">
        <source>Delete all %n alerts from the history? This cannot be undone.</source>
        <translation>
            <numerusform>Den %n Alarm aus dem Verlauf löschen? Das lässt sich nicht rückgängig machen.</numerusform>
            <numerusform>Alle %n Alarme aus dem Verlauf löschen? Das lässt sich nicht rückgängig machen.</numerusform>
        </translation>
    </message>
    <message>
        <source>&amp;Kinds...</source>
        <translation>&amp;Arten...</translation>
    </message>
    <message>
        <source>Kinds of site and the warning rule</source>
        <translation>Arten von Orten und die Warnregel</translation>
    </message>
    <message>
        <source> (offline cache)</source>
        <translation> (Offline-Kopie)</translation>
    </message>
</context>
<context>
    <name>ulvane::offline::OfflineSites</name>
    <message>
        <source>offline cache: %1</source>
        <translation>Offline-Kopie: %1</translation>
    </message>
    <message>
        <source>offline, no sites cached here</source>
        <translation>offline, hier keine Orte gespeichert</translation>
    </message>
    <message>
        <source>%1 min ago</source>
        <translation>vor %1 min</translation>
    </message>
    <message>
        <source>%1 h ago</source>
        <translation>vor %1 h</translation>
    </message>
    <message>
        <source>%1 days ago</source>
        <translation>vor %1 Tagen</translation>
    </message>
    <message>
        <source>offline: %1 sites cached %2</source>
        <translation>offline: %1 Orte gespeichert %2</translation>
    </message>
</context>
</TS>
