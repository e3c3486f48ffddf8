#pragma once
// The location list window: one line per site of LocationList; the pick is handed back
// through Globals::SimulatedLocation. Modal; every way of closing it destroys it.

#include <QDialog>

class QListWidget;
class QPushButton;
class QLabel;

class KelvoLocations final : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY(KelvoLocations)
public:
    explicit KelvoLocations(QWidget* parent = nullptr);

private:
    void Load();
    void AddLocationLine(const class KelvoData& record);
    void pbRefreshClick();
    void pbUseClick();
    void pbCancelClick();

    QLabel* m_Label1 = nullptr;
    QListWidget* m_lbLocations = nullptr;
    QPushButton* m_pbUse = nullptr;
    QPushButton* m_pbRefresh = nullptr;
    QPushButton* m_pbCancel = nullptr;
};
