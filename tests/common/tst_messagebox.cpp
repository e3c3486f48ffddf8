// The program's real message box, the one every warning comes up in: plain text, OK only, and
// a dialog's frame.

#include "common/MessageBox.h"
#include "tests/support/ModalBox.h"

#include <QMessageBox>
#include <QTest>
#include <QWindow>

class tst_MessageBox final : public QObject
{
    Q_OBJECT

private slots:
    void warningBoxHasADialogsFrame();
};

void tst_MessageBox::warningBoxHasADialogsFrame()
{
    const QString warning = QStringLiteral("<b>Level crossing</b> site, 400 feet.");
    QMessageBox* seen = nullptr;
    Qt::WindowFlags widgetFlags;
    Qt::WindowFlags windowFlags;
    QString text;
    {
        fixture::OnModal<QMessageBox> user([&](QMessageBox* box) {
            QVERIFY(box->windowHandle());
            seen = box;
            widgetFlags = box->windowFlags();
            windowFlags = box->windowHandle()->flags(); // what the window system is told
            text = box->text();
            fixture::press(box, QMessageBox::Ok);
        });
        ulvane::ShowMessageBox(warning);
    }
    QVERIFY(seen);
    QCOMPARE(text, warning);
    for (const Qt::WindowFlags flags : {widgetFlags, windowFlags}) {
        QCOMPARE(flags & Qt::WindowType_Mask, Qt::Dialog);
        QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        // Only the hints named: without this the window system adds its defaults.
        QVERIFY(flags & Qt::CustomizeWindowHint);
        QVERIFY(flags & Qt::WindowTitleHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
    }
}

QTEST_MAIN(tst_MessageBox)
#include "tst_messagebox.moc"
