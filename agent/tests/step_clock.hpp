// The step clock of task_step_clock.hpp as a session clock, for the session layer's waits.
#pragma once

#include <kavri/agent/session.hpp>

#include "task_step_clock.hpp"

namespace kavri::test {

using StepClock = BasicStepClock<agent::SessionClock>;

}  // namespace kavri::test
