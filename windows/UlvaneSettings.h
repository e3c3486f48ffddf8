#pragma once
// The settings window: the receiver's serial port (COM1..COM4) and baud rate. It opens
// showing the choice in effect; "Ok" confirms a choice, "Cancel" and the close box do not.

#include <QDialog>

#include <cstdint>

class QRadioButton;

class UlvaneSettings final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY(UlvaneSettings)
public:
    UlvaneSettings(int16_t port, int16_t baud, QWidget* parent = nullptr);

    /// True once "Ok" was pressed; port() and baud() then hold the choice read at that moment.
    bool confirmed() const { return m_confirmed; }
    int16_t port() const { return m_port; }
    int16_t baud() const { return m_baud; }

private:
    void pbOKClick();

    QRadioButton* m_ports[4] = {};
    QRadioButton* m_bauds[4] = {};
    bool m_confirmed = false;
    int16_t m_port = 1;
    int16_t m_baud = 4800;
};
