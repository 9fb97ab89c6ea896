// The application object the benchmarks of a control need, made once
// without a display.
#pragma once

#include <QApplication>
#include <cstdlib>

namespace tvbench {

inline QApplication& App() {
    static int argc = 1;
    static char name[] = "tarvel_bench";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication app(argc, argv);
    return app;
}

}  // namespace tvbench
