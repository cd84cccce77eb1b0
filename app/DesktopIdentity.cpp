/*
 * Builds the window icon from one resource picture per size, found under the application id, and
 * gives Qt that same id as the desktop file name.
 */
#include "app/DesktopIdentity.h"

#include <QGuiApplication>
#include <QString>

namespace quorvix::app {

namespace {
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
}

QIcon applicationIcon() {
    QIcon icon;
    for (int size : kIconSizes)
        icon.addFile(QStringLiteral(":/icons/%1x%1/" QUORVIX_APP_ID ".png").arg(size), QSize(size, size));
    return icon;
}

void presentAsDesktopApplication() {
    QGuiApplication::setDesktopFileName(QStringLiteral(QUORVIX_APP_ID));
    QGuiApplication::setWindowIcon(applicationIcon());
}

} // namespace quorvix::app
