#pragma once
// The time the simulated hardware runs on in the programs. The simulated displays and
// monitors answer at once, so the pauses the library keeps for real hardware (DDC/CI
// spacing and reply delays, settle polls) need not cost wall time: a sleep moves the
// clock forward immediately, and between sleeps it runs with the system clock, so it
// stays monotonic and every wait still sees its full interval pass. The simulated
// monitors measure their processing delay on the same clock.
//
// VELMORA_SIM_REAL_TIME=1 keeps the system clock instead, so the simulated world takes
// as long as real hardware would.

namespace sim {

// Installs the process's clock as above (or leaves the system clock when the switch
// asks for real time). Called by initializeProcessWorld(); idempotent.
void installSimulatedHardwareClock();
// Whether VELMORA_SIM_REAL_TIME asks for the real clock.
bool realTimeRequested();

} // namespace sim
