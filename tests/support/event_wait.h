// How long a test waits for an event (a command's end, a log line, a lamp)
// before it gives up.
#pragma once

namespace tvtest {

// Not a bound of how long a step may take: a loaded machine stretches every
// step, so a test waits for the event itself. This only ends the wait for an
// event that never comes, with the test's own words, when the test program
// runs outside ctest; under ctest the test's time-out (at least 120 s, in
// tests/CMakeLists.txt) bounds the whole test and is the one that counts.
inline constexpr int kEventWaitMs = 150000;

}  // namespace tvtest
