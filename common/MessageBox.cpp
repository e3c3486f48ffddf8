#include "common/MessageBox.h"

#include <QMessageBox>

namespace ulvane {

namespace {

std::function<void(const QString&)>& handler()
{
    static std::function<void(const QString&)> fn;
    return fn;
}

} // namespace

void ShowMessage(const QString& text)
{
    if (handler()) {
        handler()(text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Ulvane"), text, QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText); // service texts must never be read as markup
    box.setObjectName(QStringLiteral("UlvaneMessageBox"));
    box.exec();
}

void SetMessageHandler(std::function<void(const QString&)> h)
{
    handler() = std::move(h);
}

} // namespace ulvane
