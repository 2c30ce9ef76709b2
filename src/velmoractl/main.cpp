#include "VelmoraCLI.h"

#include <QCoreApplication>

#include <iostream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    return VelmoraCLI::run(args, std::cout, std::cerr);
}
