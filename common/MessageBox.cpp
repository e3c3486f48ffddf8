#include "common/MessageBox.h"

#include <QMessageBox>

namespace ulvane {

void ShowMessageBox(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Ulvane"), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText); // service texts must never be read as markup
    box.setObjectName(QStringLiteral("UlvaneMessageBox"));
    // A dialog's frame: a title and a close button, never minimise or maximise (which a window
    // manager adds to a box that names no hints of its own).
    box.setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::CustomizeWindowHint |
                       Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    box.exec();
}

} // namespace ulvane
