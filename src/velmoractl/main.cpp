#include "VelmoraCLI.h"

#include "Platform/Foundation.h"
#include "Platform/Sim/World.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <iostream>

namespace {

// Test switch (docs/ARCHITECTURE.md): a folder in which each run, once the simulated
// system has read the state file and before the command acts, leaves a file
// "ready-<pid>" and then waits until a file "go" appears, so a test can let many runs
// change the system at the same moment, each holding what it read before any wrote.
constexpr const char* kChangeBarrierVariable = "VELMORA_TEST_CHANGE_BARRIER";

} // namespace

int main(int argc, char** argv)
{
    // Before anything is read or written: a folder named in bytes that are not UTF-8
    // would send every file to a folder nobody named.
    if (const std::optional<QString> problem = platform::foundation::pathVariableProblem({kChangeBarrierVariable})) {
        std::cerr << "velmoractl: " << problem->toUtf8().toStdString() << '\n';
        return 1;
    }
    // The simulated display system comes first: a world file that cannot be used ends
    // the tool before anything runs or is written.
    if (const std::optional<QString> error = sim::initializeProcessWorld()) {
        std::cerr << error->toUtf8().toStdString() << '\n';
        return 1;
    }
    platform::foundation::waitAtTestBarrier(kChangeBarrierVariable);
    // Taken from argv before the application object exists: QCoreApplication consumes
    // some options of its own (such as -qmljsdebugger), and every word here is ours.
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    QCoreApplication app(argc, argv);
    // A change the state file could not take is reported once, by the tool's run, as
    // its own error rather than as the world's warning.
    QLoggingCategory::setFilterRules(QStringLiteral("velmora.sim.state.warning=false"));
    const int status = VelmoraCLI::run(args, std::cout, std::cerr);
    std::cout.flush();
    // While the application object still exists: the world's delivery thread may be
    // inside a callback that needs it.
    sim::prepareProcessExit();
    return status;
}
