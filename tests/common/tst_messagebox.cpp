// The program's real message box, the one every warning comes up in: plain text, OK only, and
// a dialog's frame.

#include "common/MessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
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
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || seen || !box->windowHandle() || !box->isVisible())
            return;
        seen = box;
        widgetFlags = box->windowFlags();
        windowFlags = box->windowHandle()->flags(); // what the window system is told
        text = box->text();
        box->button(QMessageBox::Ok)->click();
    });
    poll.start(10);
    ulvane::ShowMessageBox(warning);
    poll.stop();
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
