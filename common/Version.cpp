/*
 * Returns the version text that the build defines as a macro.
 */
#include "common/Version.h"

#ifndef ULVANE_VERSION
#error "ULVANE_VERSION is set by the build (project(Ulvane VERSION ...))"
#endif

namespace ulvane {

const char* Version()
{
    return ULVANE_VERSION;
}

} // namespace ulvane
