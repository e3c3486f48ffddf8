#pragma once
// The kinds of site met so far, each switched on or off, and the rule that warns: the choices
// of alerts/AlertChoices.h, shown from the file and written back to it on OK. Opened from the
// History window ("Kinds..."); every control is reached by the keyboard and named for screen
// readers.

#include "alerts/AlertChoices.h"

#include <QDialog>

class QCheckBox;
class QListWidget;

namespace ulvane::alerts {

class KindsWindow final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY(KindsWindow)
public:
    /// path: the choices' file (alerts.ini beside Ulvane.ini by default).
    explicit KindsWindow(QWidget* parent = nullptr, QString path = AlertChoicesPath());

    /// The choices as the window shows them now.
    AlertChoices choices() const;

    void accept() override;

private:
    QString m_path;
    AlertChoices m_loaded;
    QCheckBox* m_ckRoad = nullptr;
    QListWidget* m_lvKinds = nullptr;
};

} // namespace ulvane::alerts
