// The yardstick for start-up: the smallest Qt widget program, built the same
// way as Quenlow, that shows one window.

#include <QApplication>
#include <QWidget>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Minimal Qt window");
    window.resize(585, 290);
    window.show();
    return app.exec();
}
