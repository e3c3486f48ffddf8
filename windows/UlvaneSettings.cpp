/*
 * Builds a small fixed-size dialog with two columns of radio buttons and hands the chosen pair
 * back through members. The constructor turns the values passed in into a valid pair, stores it in
 * m_port and m_baud and checks the matching buttons. Clicks on the radio buttons change only the
 * buttons; confirm() copies them into the members when Ok is pressed. After Cancel the members
 * still hold the opening pair and m_confirmed stays false, so callers test that flag first.
 */
#include "windows/UlvaneSettings.h"

#include "windows/FormLayout.h"

#include <QGroupBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>

#include <iterator>

namespace {

QGroupBox* makeFrame(QWidget* parent, const char* name, const QString& caption, const QRect& place)
{
    auto* frame = new QGroupBox(caption, parent);
    frame->setObjectName(QLatin1String(name));
    frame->setGeometry(place);
    return frame;
}

// The buttons of one frame share their parent, so they form one exclusive group.
QRadioButton* makeOption(QGroupBox* frame, const QString& name, const QString& caption, int row)
{
    auto* option = new QRadioButton(caption, frame);
    option->setObjectName(name);
    // Relative to the frame, not the window. Row 3 starts at 360 + 360 * 3 = 1440 and ends at
    // 1695, inside the frame height of 1935.
    option->setGeometry(ulvane::TwipRect(120, 360 + 360 * row, 855, 255));
    return option;
}

// Position of baud in BaudRates, which is also its index in m_bauds: 9600 gives 2, an unlisted
// rate such as 2400 gives -1.
int baudIndex(int16_t baud)
{
    for (int i = 0; i < 4; ++i)
        if (UlvaneSettings::BaudRates[i] == baud)
            return i;
    return -1;
}

} // namespace

UlvaneSettings::UlvaneSettings(int16_t port, int16_t baud, QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("UlvaneSettings"));
    setWindowTitle(tr("Settings"));
    setFixedSize(3000 / 15, 3060 / 15);

    QGroupBox* portFrame =
        makeFrame(this, "Frame1", tr("COM Port"), ulvane::TwipRect(120, 240, 1095, 1935));
    for (int i = 0; i < 4; ++i) {
        const QString n = QString::number(i + 1);
        m_ports[i] = makeOption(portFrame, QStringLiteral("rb") + n, QStringLiteral("COM") + n, i);
    }
    QGroupBox* baudFrame =
        makeFrame(this, "Baud", tr("Baud Rate"), ulvane::TwipRect(1440, 240, 1335, 1935));
    for (int i = 0; i < 4; ++i) {
        const QString n = QString::number(BaudRates[i]);
        m_bauds[i] = makeOption(baudFrame, QStringLiteral("rb") + n, n, i);
    }
    QPushButton* okButton =
        ulvane::MakeButton(this, "pbOK", tr("Ok"), ulvane::TwipRect(120, 2400, 1215, 375));
    QPushButton* cancelButton =
        ulvane::MakeButton(this, "pbCancel", tr("Cancel"), ulvane::TwipRect(1440, 2400, 1335, 375));

    // Open on the choice in effect.
    const bool portKnown = port >= 1 && port <= 4;
    const int baudAt = baudIndex(baud);
    m_port = portKnown ? port : 1;
    m_baud = baudAt >= 0 ? baud : 4800;
    m_ports[m_port - 1]->setChecked(true);
    // The index cannot be -1 here: m_baud is either a rate just found in the table or 4800, which
    // sits at index 1.
    m_bauds[baudIndex(m_baud)]->setChecked(true);

    // Tab order of the design: Ok, Cancel, the ports top down, then the baud rates bottom up.
    QWidget* order[] = {okButton,   cancelButton, portFrame,  m_ports[0], m_ports[1], m_ports[2],
                        m_ports[3], baudFrame,    m_bauds[3], m_bauds[2], m_bauds[1], m_bauds[0]};
    // Each call puts one widget behind its predecessor, so the pairs must be linked from front to
    // back.
    for (size_t i = 1; i < std::size(order); ++i)
        setTabOrder(order[i - 1], order[i]);
    okButton->setFocus();

    connect(okButton, &QPushButton::clicked, this, &UlvaneSettings::confirm);
    connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

void UlvaneSettings::confirm()
{
    for (int i = 0; i < 4; ++i) {
        if (m_ports[i]->isChecked())
            m_port = static_cast<int16_t>(i + 1);
        if (m_bauds[i]->isChecked())
            m_baud = BaudRates[i];
    }
    // Set before accept(), which ends exec().
    m_confirmed = true;
    accept();
}

void UlvaneSettings::keyPressEvent(QKeyEvent* event)
{
    // A dialog closes on Escape as its close box would; no key is bound here.
    if (event->matches(QKeySequence::Cancel)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
