<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr">
<context>
    <name>KelvoLocation</name>
    <message>
        <source>%1 at %2 baud</source>
        <translation>%1 à %2 bauds</translation>
    </message>
    <message>
        <source>%1, rate set by gpsd</source>
        <translation>%1, débit fixé par gpsd</translation>
    </message>
    <message>
        <source>GPS: not read yet</source>
        <translation>GPS&#xa0;: pas encore lu</translation>
    </message>
    <message>
        <source>position read</source>
        <translation>position lue</translation>
    </message>
    <message>
        <source>gpsd has no receiver</source>
        <translation>gpsd n’a pas de récepteur</translation>
    </message>
    <message>
        <source>gpsd has no fix</source>
        <translation>gpsd n’a pas de position</translation>
    </message>
    <message>
        <source>no report from gpsd in the last read</source>
        <translation>aucun rapport de gpsd à la dernière lecture</translation>
    </message>
    <message>
        <source>no $GPGLL; the receiver sends $%1GLL: set Gps/AnyTalker</source>
        <translation>pas de $GPGLL&#xa0;; le récepteur envoie $%1GLL&#xa0;: définir Gps/AnyTalker</translation>
    </message>
    <message>
        <source>no valid fix in the last read, Gps/ValidOnly</source>
        <translation>aucune position valide à la dernière lecture, Gps/ValidOnly</translation>
    </message>
    <message>
        <source>checksums do not match, Gps/Checksum</source>
        <translation>les sommes de contrôle ne concordent pas, Gps/Checksum</translation>
    </message>
    <message>
        <source>open, no position in the last read</source>
        <translation>ouvert, aucune position à la dernière lecture</translation>
    </message>
    <message>
        <source>cannot open, showing the built-in position</source>
        <translation>ouverture impossible, la position intégrée est affichée</translation>
    </message>
    <message>
        <source>; a gpsd answers on %1, it may hold the receiver: set Serial/COM%2=gpsd://%1</source>
        <translation>&#xa0;; un gpsd répond sur %1 et occupe peut-être le récepteur&#xa0;: définir Serial/COM%2=gpsd://%1</translation>
    </message>
    <message>
        <source>connecting to gpsd, nothing read yet</source>
        <translation>connexion à gpsd, rien de lu pour l’instant</translation>
    </message>
    <message>
        <source>gpsd went away, trying again</source>
        <translation>gpsd a disparu, nouvelle tentative</translation>
    </message>
    <message>
        <source>the receiver went away, trying again</source>
        <translation>le récepteur a disparu, nouvelle tentative</translation>
    </message>
</context>
<context>
    <name>KelvoLocations</name>
    <message>
        <source>location service</source>
        <translation>du service de localisation</translation>
    </message>
    <message>
        <source>The %1 web site lists these possible locations of Ondari Weapons of Mass Destruction.  Select a location to simulate being near it.</source>
        <translation>Le site web %1 recense ces emplacements possibles d’armes de destruction massive ondari.  Choisissez-en un pour simuler votre présence à proximité.</translation>
    </message>
    <message>
        <source>Use location</source>
        <translation>Utiliser</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>Actualiser</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Annuler</translation>
    </message>
    <message>
        <source>List of Locations</source>
        <translation>Liste des emplacements</translation>
    </message>
    <message>
        <source>Please select a location to use</source>
        <translation>Veuillez choisir l’emplacement à utiliser</translation>
    </message>
</context>
<context>
    <name>KelvoService</name>
    <message>
        <source>Unable to get Kelvo guest account info</source>
        <translation>Impossible d’obtenir les informations du compte invité Kelvo</translation>
    </message>
    <message>
        <source>Unable to logon guest account</source>
        <translation>Impossible de connecter le compte invité</translation>
    </message>
    <message>
        <source>Unable to load location list</source>
        <translation>Impossible de charger la liste des emplacements</translation>
    </message>
</context>
<context>
    <name>Ulvane</name>
    <message>
        <source>Latitude: %1, Longitude: %2</source>
        <translation>Latitude&#xa0;: %1, longitude&#xa0;: %2</translation>
    </message>
    <message numerus="yes">
        <source>WARNING! You are within %n metres of an Ondari Weapons of Mass Destruction site.</source>
        <translation>
            <numerusform>ATTENTION&#xa0;! Vous êtes à moins de %n&#xa0;mètre d’un site d’armes de destruction massive ondari.</numerusform>
            <numerusform>ATTENTION&#xa0;! Vous êtes à moins de %n&#xa0;mètres d’un site d’armes de destruction massive ondari.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>WARNING! You are within %n metres of a %1 site.</source>
        <translation>
            <numerusform>ATTENTION&#xa0;! Vous êtes à moins de %n&#xa0;mètre d’un site de type «&#xa0;%1&#xa0;».</numerusform>
            <numerusform>ATTENTION&#xa0;! Vous êtes à moins de %n&#xa0;mètres d’un site de type «&#xa0;%1&#xa0;».</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>WARNING! You are within %n feet of an Ondari Weapons of Mass Destruction site.</source>
        <translation>
            <numerusform>ATTENTION&#xa0;! Vous êtes à moins de %n&#xa0;pied d’un site d’armes de destruction massive ondari.</numerusform>
            <numerusform>ATTENTION&#xa0;! Vous êtes à moins de %n&#xa0;pieds d’un site d’armes de destruction massive ondari.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>WARNING! You are within %n feet of a %1 site.</source>
        <translation>
            <numerusform>ATTENTION&#xa0;! Vous êtes à moins de %n&#xa0;pied d’un site de type «&#xa0;%1&#xa0;».</numerusform>
            <numerusform>ATTENTION&#xa0;! Vous êtes à moins de %n&#xa0;pieds d’un site de type «&#xa0;%1&#xa0;».</numerusform>
        </translation>
    </message>
    <message>
        <source>Location Information:</source>
        <translation>Informations sur le lieu&#xa0;:</translation>
    </message>
    <message>
        <source>Title:</source>
        <translation>Titre&#xa0;:</translation>
    </message>
    <message>
        <source>Description:</source>
        <translation>Description&#xa0;:</translation>
    </message>
    <message>
        <source>Latitude:</source>
        <translation>Latitude&#xa0;:</translation>
    </message>
    <message>
        <source>Longitude:</source>
        <translation>Longitude&#xa0;:</translation>
    </message>
    <message>
        <source>Enable read from GPS Device</source>
        <translation>Lire le récepteur GPS</translation>
    </message>
    <message>
        <source>Current Location:</source>
        <translation>Position actuelle&#xa0;:</translation>
    </message>
    <message>
        <source>Setup</source>
        <translation>Réglages</translation>
    </message>
    <message>
        <source>Simulate Location</source>
        <translation>Simuler un lieu</translation>
    </message>
    <message>
        <source>Get Map</source>
        <translation>Voir la carte</translation>
    </message>
    <message>
        <source>About</source>
        <translation>À propos</translation>
    </message>
    <message>
        <source>History</source>
        <translation>Historique</translation>
    </message>
    <message>
        <source>N/A</source>
        <translation>N/D</translation>
    </message>
    <message>
        <source>Sorry, your current location isn&apos;t known, so a map can&apos;t be displayed</source>
        <translation>Désolé, votre position actuelle est inconnue, la carte ne peut donc pas être affichée</translation>
    </message>
    <message>
        <source>GPS: reading off; a simulated position is shown</source>
        <translation>GPS&#xa0;: lecture désactivée&#xa0;; une position simulée est affichée</translation>
    </message>
    <message>
        <source>GPS: reading off</source>
        <translation>GPS&#xa0;: lecture désactivée</translation>
    </message>
</context>
<context>
    <name>UlvaneSettings</name>
    <message>
        <source>Settings</source>
        <translation>Paramètres</translation>
    </message>
    <message>
        <source>COM Port</source>
        <translation>Port COM</translation>
    </message>
    <message>
        <source>Baud Rate</source>
        <translation>Débit (bauds)</translation>
    </message>
    <message>
        <source>Ok</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Annuler</translation>
    </message>
</context>
<context>
    <name>ulvane::alerts::AlertHistory</name>
    <message>
        <source>out of memory</source>
        <translation>mémoire insuffisante</translation>
    </message>
    <message>
        <source>the file is read-only</source>
        <translation>le fichier est en lecture seule</translation>
    </message>
    <message>
        <source>it is not an SQLite database</source>
        <translation>le fichier n’est pas une base de données SQLite</translation>
    </message>
    <message>
        <source>it is damaged: %1</source>
        <translation>le fichier est endommagé&#xa0;: %1</translation>
    </message>
    <message>
        <source>it is not an Ulvane alert history</source>
        <translation>le fichier n’est pas un historique d’alertes Ulvane</translation>
    </message>
    <message>
        <source>it was written by another version of Ulvane (history format %1, this version reads %2)</source>
        <translation>le fichier a été écrit par une autre version d’Ulvane (format d’historique %1, cette version lit le format %2)</translation>
    </message>
    <message>
        <source>its table of alerts is missing or incomplete</source>
        <translation>la table des alertes est absente ou incomplète</translation>
    </message>
    <message>
        <source>The alert history %1 cannot be read (%2), and it could not be set aside. Alerts are not being recorded until it is moved away.</source>
        <translation>L’historique des alertes %1 ne peut pas être lu (%2) et n’a pas pu être mis de côté. Les alertes ne sont plus enregistrées tant qu’il n’a pas été déplacé.</translation>
    </message>
    <message>
        <source>The alert history %1 could not be read: %2. It was kept as %3, and a new history was begun.</source>
        <translation>L’historique des alertes %1 n’a pas pu être lu&#xa0;: %2. Il a été conservé sous le nom %3 et un nouvel historique a été commencé.</translation>
    </message>
    <message>
        <source>The alert history %1 could not be created: %2. Alerts are not being recorded.</source>
        <translation>L’historique des alertes %1 n’a pas pu être créé&#xa0;: %2. Les alertes ne sont pas enregistrées.</translation>
    </message>
    <message>
        <source>The folder %1 for the alert history could not be made. Alerts are not being recorded.</source>
        <translation>Le dossier %1 de l’historique des alertes n’a pas pu être créé. Les alertes ne sont pas enregistrées.</translation>
    </message>
    <message>
        <source>The alert history %1 cannot be opened: %2. Alerts are not being recorded.</source>
        <translation>L’historique des alertes %1 ne peut pas être ouvert&#xa0;: %2. Les alertes ne sont pas enregistrées.</translation>
    </message>
    <message>
        <source>An alert could not be written to the history %1: %2.</source>
        <translation>Une alerte n’a pas pu être écrite dans l’historique %1&#xa0;: %2.</translation>
    </message>
    <message>
        <source>The alert history %1 could not be read: %2.</source>
        <translation>L’historique des alertes %1 n’a pas pu être lu&#xa0;: %2.</translation>
    </message>
    <message>
        <source>The alert history %1 could not be cleared: %2.</source>
        <translation>L’historique des alertes %1 n’a pas pu être vidé&#xa0;: %2.</translation>
    </message>
</context>
<context>
    <name>ulvane::alerts::KindsWindow</name>
    <message>
        <source>Kinds of Site</source>
        <translation>Types de lieux</translation>
    </message>
    <message>
        <source>&amp;Warn only for sites ahead, early enough, once per pass</source>
        <translation>&amp;Avertir seulement des lieux devant, assez tôt, une fois par passage</translation>
    </message>
    <message>
        <source>Warnings that fit the road</source>
        <translation>Avertissements adaptés à la route</translation>
    </message>
    <message>
        <source>&amp;Kinds met so far (unticked: recorded, never shown or heard):</source>
        <translation>&amp;Types rencontrés jusqu&apos;ici (décoché : enregistré, jamais montré ni dit) :</translation>
    </message>
    <message>
        <source>Kinds of site</source>
        <translation>Types de lieux</translation>
    </message>
    <message>
        <source>The choices could not be saved to %1</source>
        <translation>Les choix n&apos;ont pas pu être enregistrés dans %1</translation>
    </message>
</context>
<context>
    <name>ulvane::alerts::RoadRule</name>
    <message>
        <source>Ondari Weapons of Mass Destruction site ahead</source>
        <translation>Site d’armes de destruction massive ondari devant vous</translation>
    </message>
    <message numerus="yes">
        <source>Ondari Weapons of Mass Destruction site ahead, %n metres</source>
        <translation>
            <numerusform>Site d’armes de destruction massive ondari devant vous, à %n mètre</numerusform>
            <numerusform>Site d’armes de destruction massive ondari devant vous, à %n mètres</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Ondari Weapons of Mass Destruction site ahead, %n feet</source>
        <translation>
            <numerusform>Site d’armes de destruction massive ondari devant vous, à %n pied</numerusform>
            <numerusform>Site d’armes de destruction massive ondari devant vous, à %n pieds</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 ahead</source>
        <translation>%1 devant vous</translation>
    </message>
    <message numerus="yes">
        <source>%1 ahead, %n metres</source>
        <translation>
            <numerusform>%1 devant vous, à %n mètre</numerusform>
            <numerusform>%1 devant vous, à %n mètres</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 ahead, %n feet</source>
        <translation>
            <numerusform>%1 devant vous, à %n pied</numerusform>
            <numerusform>%1 devant vous, à %n pieds</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ulvane::alerts::SpeechEngine</name>
    <message numerus="yes">
        <source>Ondari Weapons of Mass Destruction site, %n metres.</source>
        <translation>
            <numerusform>Site d’armes de destruction massive ondari, %n mètre.</numerusform>
            <numerusform>Site d’armes de destruction massive ondari, %n mètres.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 site, %n metres.</source>
        <translation>
            <numerusform>Site %1, %n mètre.</numerusform>
            <numerusform>Site %1, %n mètres.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Ondari Weapons of Mass Destruction site, %n feet.</source>
        <translation>
            <numerusform>Site d’armes de destruction massive ondari, %n pied.</numerusform>
            <numerusform>Site d’armes de destruction massive ondari, %n pieds.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%1 site, %n feet.</source>
        <translation>
            <numerusform>Site %1, %n pied.</numerusform>
            <numerusform>Site %1, %n pieds.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>ulvane::alerts::UlvaneHistory</name>
    <message>
        <source>%1, %2</source>
        <extracomment>A position in the history, latitude then longitude: a separator that the locale&apos;s decimal comma cannot be mistaken for.</extracomment>
        <translation>%1&#xa0;; %2</translation>
    </message>
    <message>
        <source>%1 m (%2 ft)</source>
        <translation>%1&#xa0;m (%2&#xa0;pi)</translation>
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
        <translation>Exporter l’historique des alertes</translation>
    </message>
    <message>
        <source>Alert History</source>
        <translation>Historique des alertes</translation>
    </message>
    <message>
        <source>Time</source>
        <translation>Date et heure</translation>
    </message>
    <message>
        <source>Title</source>
        <translation>Titre</translation>
    </message>
    <message>
        <source>Kind</source>
        <translation>Type</translation>
    </message>
    <message>
        <source>Distance</source>
        <translation>Distance</translation>
    </message>
    <message>
        <source>Distance (feet)</source>
        <translation>Distance (pieds)</translation>
    </message>
    <message>
        <source>Position</source>
        <translation>Position</translation>
    </message>
    <message>
        <source>Export...</source>
        <translation>Exporter…</translation>
    </message>
    <message>
        <source>Clear...</source>
        <translation>Vider…</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Fermer</translation>
    </message>
    <message>
        <source>The history could not be exported to %1: %2</source>
        <translation>L’historique n’a pas pu être exporté vers %1&#xa0;: %2</translation>
    </message>
    <message numerus="yes">
        <source>%n of the alerts were left out of %1: the site&apos;s position lies outside the range GPX allows.</source>
        <translation>
            <numerusform>%n alerte a été omise de %1&#xa0;: la position de son site est hors de la plage admise par GPX.</numerusform>
            <numerusform>%n alertes ont été omises de %1&#xa0;: la position de leur site est hors de la plage admise par GPX.</numerusform>
        </translation>
    </message>
    <message>
        <source>Delete the alert from the history? This cannot be undone.</source>
        <translation>Supprimer l’alerte de l’historique&#xa0;? Cette action est irréversible.</translation>
    </message>
    <message numerus="yes">
        <source>Delete all %n alerts from the history? This cannot be undone.</source>
        <translation>
            <numerusform>Supprimer %n alerte de l’historique&#xa0;? Cette action est irréversible.</numerusform>
            <numerusform>Supprimer les %n alertes de l’historique&#xa0;? Cette action est irréversible.</numerusform>
        </translation>
    </message>
    <message>
        <source>&amp;Kinds...</source>
        <translation>&amp;Types...</translation>
    </message>
    <message>
        <source>Kinds of site and the warning rule</source>
        <translation>Types de lieux et règle d&apos;avertissement</translation>
    </message>
    <message>
        <source> (offline cache)</source>
        <translation> (copie hors ligne)</translation>
    </message>
</context>
<context>
    <name>ulvane::offline::OfflineSites</name>
    <message>
        <source>offline cache: %1</source>
        <translation>copie hors ligne : %1</translation>
    </message>
    <message>
        <source>offline, no sites cached here</source>
        <translation>hors ligne, aucun site gardé ici</translation>
    </message>
    <message>
        <source>%1 min ago</source>
        <translation>il y a %1 min</translation>
    </message>
    <message>
        <source>%1 h ago</source>
        <translation>il y a %1 h</translation>
    </message>
    <message>
        <source>%1 days ago</source>
        <translation>il y a %1 jours</translation>
    </message>
    <message>
        <source>offline: %1 sites cached %2</source>
        <translation>hors ligne : %1 sites gardés %2</translation>
    </message>
</context>
</TS>
