// The operator's program Tarvel.
#include <QApplication>

#include "host/tarvel_app.h"
#include "platform/qt_binding.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("Tarvel");
    platform::qt::BindThread();
    platform::SetDesktop(&QtDesktop());
    // Built after the QApplication and the desktop, and destroyed before app, because Qt widgets
    // may exist only while a QApplication does.
    CTarvelApp tarvel;
    if (!tarvel.InitInstance()) return 1;
    const int rc = QApplication::exec();
    platform::SetDesktop(nullptr);
    return rc;
}
