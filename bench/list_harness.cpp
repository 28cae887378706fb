// list_harness FOLDER: lists FOLDER's MP4 files into the real window's list,
// headless, and prints how many entries the list holds and how long
// FileSearch took in milliseconds.

#include "Application.h"
#include "Unit1.h"

#include <QElapsedTimer>
#include <QListWidget>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: list_harness FOLDER\n");
        return 2;
    }
    TApplication application(argc, argv);
    TForm1 form;
    form.show();
    QElapsedTimer timer;
    timer.start();
    form.FileSearch(QByteArray(argv[1]), QStringLiteral("*.mp4"));
    QCoreApplication::processEvents();  // the list lays itself out once
    std::printf("%lld entries in %lld ms\n", static_cast<long long>(form.ListBox1->count()),
                static_cast<long long>(timer.elapsed()));
    return 0;
}
