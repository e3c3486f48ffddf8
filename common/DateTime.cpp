/*
 * Converts local date-times to day counts and back, with whole milliseconds as the step between.
 * Now takes its value from the stored clock function, or from the system clock through DateValue
 * when that function is empty.
 */
#include "common/DateTime.h"

#include <cmath>
#include <cstdint>

namespace ulvane {

namespace {

constexpr std::int64_t msPerDay = 86'400'000;

std::function<double()>& clockFn()
{
    static std::function<double()> fn;
    return fn;
}

const qint64 epochJulian = QDate(1899, 12, 30).toJulianDay();

// Both directions go through whole milliseconds, so that adding an hour to a stamp gives the
// very same double as stamping an hour later.
double fromMilliseconds(std::int64_t ms)
{
    return static_cast<double>(ms) / static_cast<double>(msPerDay);
}

std::int64_t toMilliseconds(double date)
{
    return std::llround(date * static_cast<double>(msPerDay));
}

} // namespace

double DateValue(const QDateTime& local)
{
    const QDateTime t = local.toLocalTime();
    const std::int64_t days = t.date().toJulianDay() - epochJulian;
    return fromMilliseconds(days * msPerDay + t.time().msecsSinceStartOfDay());
}

QDateTime DateTimeOf(double date)
{
    const std::int64_t ms = toMilliseconds(date);
    std::int64_t days = ms / msPerDay;
    std::int64_t rest = ms % msPerDay;
    // Division truncates towards zero, so a time before the epoch leaves a negative rest.
    // Borrowing a day mends it: -0.25 gives days 0 and rest -21,600,000, then day -1 and
    // 64,800,000, which is 18:00 on 1899-12-29.
    if (rest < 0) {
        rest += msPerDay;
        --days;
    }
    return QDateTime(QDate::fromJulianDay(epochJulian + days),
                     QTime::fromMSecsSinceStartOfDay(static_cast<int>(rest)));
}

double AddHours(double date, int hours)
{
    // Widened before multiplying: as int the product would overflow from 597 hours on.
    return fromMilliseconds(toMilliseconds(date) + static_cast<std::int64_t>(hours) * 3'600'000);
}

double Now()
{
    if (clockFn())
        return clockFn()();
    return DateValue(QDateTime::currentDateTime());
}

void SetClock(std::function<double()> clock)
{
    clockFn() = std::move(clock);
}

} // namespace ulvane
