#pragma once
// The history window: every recorded alert, newest first, sortable by any column, with
// "Export..." (CSV or GPX, by the file's name or the type chosen in the save dialog) and "Clear..."
// (asks first). Modal; it follows the history while open, so an alert meanwhile shows up at once.
//
// Use: one window per opening, destroyed after exec():
//     UlvaneHistory window(history);
//     window.exec();

#include "alerts/AlertHistory.h"
#include "alerts/HistoryExport.h"

#include <QDialog>
#include <QLocale>

#include <functional>
#include <optional>

class QPushButton;
class QTreeWidget;

namespace ulvane::alerts {

struct SaveChoice
{
    QString path;
    ExportFormat format = ExportFormat::Csv;
};

/// Asks where to export; nullopt when the user cancelled.
using SaveDialog = std::function<std::optional<SaveChoice>(QWidget* parent)>;

/// The platform's save dialog with the file types "CSV (*.csv)" and "GPX 1.1 (*.gpx)". A name
/// ending in ".csv" or ".gpx" decides the format; otherwise the type chosen does, and its suffix
/// is added to a name without one.
std::optional<SaveChoice> AskExportFile(QWidget* parent);

class UlvaneHistory final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY(UlvaneHistory)
public:
    /// Shows history; saveDialog asks where to export (empty: AskExportFile).
    explicit UlvaneHistory(AlertHistory& history, SaveDialog saveDialog = {},
                           QWidget* parent = nullptr);

    enum Column { TimeColumn, TitleColumn, KindColumn, DistanceColumn, PositionColumn };

private:
    void reload();
    void pbExportClick();
    void pbClearClick();

    AlertHistory& m_history;
    SaveDialog m_saveDialog;
    bool m_metres = false;           // Alerts/Units=metres: the distances in both units
    std::optional<QLocale> m_locale; // the translation's, for the shown dates and numbers
    QList<AlertEntry> m_entries;
    QTreeWidget* m_lvHistory = nullptr;
    QPushButton* m_pbExport = nullptr;
    QPushButton* m_pbClear = nullptr;
};

} // namespace ulvane::alerts
