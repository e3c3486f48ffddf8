#pragma once
// Date-time values: local wall-clock time as days since 1899-12-30 00:00, the time of day as
// the fraction. The present time comes through a clock seam so that tests can set it.

#include <QDateTime>

#include <functional>

namespace ulvane {

/// The day count of a local date-time (whole milliseconds).
double DateValue(const QDateTime& local);

/// The local date-time of a day count.
QDateTime DateTimeOf(double date);

/// date plus whole hours, as a calendar addition on the local wall clock.
double AddHours(double date, int hours);

/// The present local date-time as a day count, read from the clock at each call.
double Now();

/// Replaces the clock (tests); an empty function restores the system clock.
void SetClock(std::function<double()> clock);

} // namespace ulvane
