// batch_harness FOLDER: lists FOLDER into the real window, presses "Edit all
// files" and waits until every tool it started has ended. Headless; the time
// from the press to the last tool's end is printed in milliseconds.

#include "Application.h"
#include "Unit1.h"

#include <QElapsedTimer>

#include <cerrno>
#include <cstdio>
#include <sys/prctl.h>
#include <sys/wait.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: batch_harness FOLDER\n");
        return 2;
    }
    // The tools are started detached; as subreaper this process still sees
    // them end.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    TApplication application(argc, argv);
    TForm1 form;
    form.FileSearch(QByteArray(argv[1]), QStringLiteral("*.mp4"));
    QElapsedTimer timer;
    timer.start();
    form.Button2Click();
    int failed = 0, status = 0;
    while (wait(&status) > 0 || errno == EINTR)
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::printf("%lld ms, %d tools failed\n", static_cast<long long>(timer.elapsed()), failed);
    return failed ? 1 : 0;
}
