#pragma once
// The settings window: the receiver's serial port (COM1..COM4) and baud rate. It opens
// showing the choice in effect; "Ok" confirms a choice, "Cancel" and the close box do not.
// No button is bound to Enter or Escape: both keys do nothing here.
//
// Use: one window per opening, read after exec() and then destroyed; the window does not
// delete itself, so a stack object is safe:
//     UlvaneSettings settings(port, baud);
//     settings.exec();
//     if (settings.confirmed()) ... settings.port(), settings.baud() ...

#include <QDialog>

#include <cstdint>

class QGroupBox;
class QKeyEvent;
class QPushButton;
class QRadioButton;

class UlvaneSettings final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY(UlvaneSettings)
public:
    /// port 1..4 and baud 1200, 4800, 9600 or 19200; anything else shows COM1 and 4800.
    UlvaneSettings(int16_t port, int16_t baud, QWidget* parent = nullptr);

    /// True once "Ok" was pressed; port() and baud() then hold the choice read at that moment.
    bool confirmed() const { return m_confirmed; }
    int16_t port() const { return m_port; }
    int16_t baud() const { return m_baud; }

    /// The baud rates in the order of the buttons from top to bottom.
    static constexpr int16_t BaudRates[4] = {1200, 4800, 9600, 19200};

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void confirm();

    QRadioButton* m_ports[4] = {};
    QRadioButton* m_bauds[4] = {};
    bool m_confirmed = false;
    int16_t m_port = 1;
    int16_t m_baud = 4800;
};
