#pragma once

// Keys typed while another program has the focus: the scenario's injector (a
// program that calls SendInput, tests/windows/key_injector.cpp) started from
// the stand-in, so that its presses happen at chosen moments of the host's
// life. Under Wine a low-level keyboard hook sees what another process
// injects; it is called on the host's thread when that thread takes the
// messages the system sends it.

#include <functional>

#include "record.hpp"

namespace stand_in {

// Starts the injector with the step's "keys" and calls `done` from the
// host's message loop once it has ended, the loop running meanwhile.
void inject(const Json& step, std::function<void()> done);

// Runs the injector to its end inside the current step: the host's thread
// takes only what the system sends it (the hook's calls), none of its posted
// messages. `press_queued` runs, once, as soon as the host's key watch has a
// press waiting in the queue, to be handled after this step.
void inject_holding_the_loop(const Json& step, const std::function<void()>& press_queued);

}  // namespace stand_in
