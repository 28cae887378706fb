#pragma once

#include "Application.h"

#include <QTest>

// Runs a Qt Test class under the program's own application object, so that
// the application window and the error report are those of the program.
#define QUENLOW_TEST_MAIN(TestClass)                                                               \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        TApplication application(argc, argv);                                                      \
        TestClass test;                                                                            \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
