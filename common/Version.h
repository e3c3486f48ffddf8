#pragma once
// The one version of Ulvane, kelvo-service and gps-sim, set once in the top CMakeLists.txt.
// Plain C++ (no Qt), so that every program can print it.

namespace ulvane {

/// "MAJOR.MINOR.PATCH", as in project(Ulvane VERSION ...).
const char* Version();

} // namespace ulvane
