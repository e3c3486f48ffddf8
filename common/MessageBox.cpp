#include "common/MessageBox.h"

#include <QMessageBox>

namespace ulvane {

void ShowMessageBox(const QString& text)
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Ulvane"), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText); // service texts must never be read as markup
    box.setObjectName(QStringLiteral("UlvaneMessageBox"));
    box.exec();
}

} // namespace ulvane
