#pragma once
// The location list window: one line per site of LocationList; the pick is handed back
// through Globals::SimulatedLocation. Modal; every way of closing it ends the window.
//
// Use: a fresh window per opening, destroyed once exec() has returned; the window does not
// delete itself, so a stack object is safe (and so is new + exec() + delete):
//     KelvoLocations list;   // loads LocationList here if it is none
//     list.exec();
//     ... read Globals::SimulatedLocation ...
// No button is bound to Enter or Escape: both keys do nothing here.

#include <QDialog>

class QListWidget;
class QPushButton;
class QKeyEvent;
class QLabel;

class KelvoLocations final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY(KelvoLocations)
public:
    explicit KelvoLocations(QWidget* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Load();
    void AddLocationLine(const class KelvoData& record);
    void fillList();
    void refresh();
    void useSelected();
    void cancel();

    QLabel* m_intro = nullptr;
    QListWidget* m_siteLines = nullptr;
    QPushButton* m_useButton = nullptr;
    QPushButton* m_refreshButton = nullptr;
    QPushButton* m_cancelButton = nullptr;
};
