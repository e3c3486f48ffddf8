/*
 * Shows the stored alert choices as one check box and a list of kinds, and merges the user's
 * answer into the file on OK. The constructor keeps what it read in m_loaded, choices() lays the
 * state of the controls over a copy of that, and accept() reads the file again and combines the
 * two before writing.
 */
#include "alerts/KindsWindow.h"

#include "alerts/RoadSettings.h"
#include "common/Message.h"
#include "common/ServiceText.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace ulvane::alerts {

KindsWindow::KindsWindow(QWidget* parent, QString path)
    : QDialog(parent), m_path(std::move(path)), m_loaded(ReadAlertChoices(m_path))
{
    setObjectName(QStringLiteral("KindsWindow"));
    setWindowTitle(tr("Kinds of Site"));
    resize(420, 360);

    m_ckRoad = new QCheckBox(tr("&Warn only for sites ahead, early enough, once per pass"), this);
    m_ckRoad->setObjectName(QStringLiteral("ckRoadRule"));
    m_ckRoad->setAccessibleName(tr("Warnings that fit the road"));
    // Unchosen in the program, the rule is Ulvane.ini's.
    m_ckRoad->setChecked(ReadRoadSettings().rule == AlertRule::Road);

    auto* caption =
        new QLabel(tr("&Kinds met so far (unticked: recorded, never shown or heard):"), this);
    caption->setWordWrap(true);
    m_lvKinds = new QListWidget(this);
    m_lvKinds->setObjectName(QStringLiteral("lvKinds"));
    m_lvKinds->setAccessibleName(tr("Kinds of site"));
    caption->setBuddy(m_lvKinds);
    for (const QString& kind : m_loaded.seenKinds) {
        // Only the label loses the direction controls, which could make it read in another order.
        // Muting is looked up and stored by the unchanged text.
        auto* item = new QListWidgetItem(ulvane::WithoutBidiControls(kind), m_lvKinds);
        item->setData(Qt::UserRole, kind); // the kind as it came, which the choices keep
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        item->setCheckState(m_loaded.isMuted(kind) ? Qt::Unchecked : Qt::Checked);
    }
    if (m_lvKinds->count() > 0)
        m_lvKinds->setCurrentRow(0); // the space bar switches the current one

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName(QStringLiteral("buttons"));
    connect(buttons, &QDialogButtonBox::accepted, this, &KindsWindow::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_ckRoad);
    layout->addWidget(caption);
    layout->addWidget(m_lvKinds);
    layout->addWidget(buttons);
}

AlertChoices KindsWindow::choices() const
{
    // Starting from the loaded choices carries over whatever the window does not show; only the
    // rule and the muted kinds are replaced.
    AlertChoices c = m_loaded;
    // One of the two is always named, so after OK a rule that had come from Ulvane.ini is stored
    // as a choice, even if the box was not touched.
    c.rule = m_ckRoad->isChecked() ? QStringLiteral("road") : QStringLiteral("seed");
    c.mutedKinds.clear();
    for (int i = 0; i < m_lvKinds->count(); ++i) {
        const QListWidgetItem* item = m_lvKinds->item(i);
        if (item->checkState() != Qt::Checked)
            c.mutedKinds << item->data(Qt::UserRole).toString();
    }
    return c;
}

void KindsWindow::accept()
{
    // Kinds met while the window was open are kept too.
    AlertChoices now = ReadAlertChoices(m_path);
    const AlertChoices shown = choices();
    for (const QString& kind : shown.seenKinds)
        now.noteSeen(kind);
    now.rule = shown.rule;
    // For kinds the window showed, its ticks win; for kinds it did not know, the file wins. Say it
    // opened with Camera and School and the user unticked Camera, while Tunnel was met and muted
    // in the file: the result is Camera and Tunnel.
    QStringList muted = shown.mutedKinds;
    for (const QString& kind : now.mutedKinds)
        if (!m_loaded.seenKinds.contains(kind) && !muted.contains(kind))
            muted << kind;
    now.mutedKinds = muted;
    // On failure the dialog stays open with its ticks intact, so the user can try again or cancel.
    if (!WriteAlertChoices(now, m_path)) {
        ulvane::ShowMessage(tr("The choices could not be saved to %1").arg(m_path));
        return;
    }
    QDialog::accept();
}

} // namespace ulvane::alerts
