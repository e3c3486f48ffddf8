// The program's start as main() makes it: the application's names, and the real message box
// behind the seam the libraries below the windows show their messages through.

#include "app/Program.h"
#include "common/Message.h"
#include "tests/support/ModalBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QTest>

class TestProgram final : public QObject
{
    Q_OBJECT
private slots:
    void setUpHandsTheLibrariesTheRealBox()
    {
        ulvane::SetUpApplication();
        QCOMPARE(QApplication::applicationName(), QStringLiteral("Ulvane"));
        QCOMPARE(QApplication::desktopFileName(), QStringLiteral("org.ulvane.Ulvane"));

        QString shown;
        fixture::OnModal<QMessageBox> user([&](QMessageBox* box) {
            shown = box->objectName() + QLatin1Char(':') + box->text();
            box->accept();
        });
        ulvane::ShowMessage(QStringLiteral("<b>Service</b> unreachable")); // as service/ does
        QCOMPARE(shown, QStringLiteral("UlvaneMessageBox:<b>Service</b> unreachable"));
    }
};

QTEST_MAIN(TestProgram)
#include "tst_program.moc"
