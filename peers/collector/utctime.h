// A moment as UTC text with milliseconds, "2026-12-25T06:30:34.123Z", worked out here in the
// Gregorian calendar: Qt's own calendars are torn down once the process's exit has begun,
// and a host's threads may still be logging then.
#pragma once

#include <cstdint>

namespace ZEM {

// `out` gets the 24 characters and a NUL. For moments from the year 0 to 9999.
inline void formatUtcMs(std::int64_t msSinceEpoch, char (&out)[25])
{
    constexpr std::int64_t msPerDay = 86400000;
    std::int64_t days = msSinceEpoch / msPerDay;
    std::int64_t ms = msSinceEpoch % msPerDay;
    if (ms < 0) {
        ms += msPerDay;
        --days;
    }
    // Days since 0000-03-01, in eras of 400 years (146097 days) that each repeat the calendar;
    // a year counted from March puts the leap day at its end. The day of the era is in
    // [0, 146096], the year of the era in [0, 399], the day of that year in [0, 365].
    const std::int64_t shifted = days + 719468;
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t dayOfEra = shifted - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);

    int at = 0;
    const auto put = [&](std::int64_t value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10)
            out[at + i] = char('0' + value % 10);
        at += width;
    };
    const auto mark = [&](char c) { out[at++] = c; };
    put(year, 4);
    mark('-');
    put(month, 2);
    mark('-');
    put(day, 2);
    mark('T');
    put(ms / 3600000, 2);
    mark(':');
    put(ms / 60000 % 60, 2);
    mark(':');
    put(ms / 1000 % 60, 2);
    mark('.');
    put(ms % 1000, 3);
    mark('Z');
    out[at] = '\0';
}

} // namespace ZEM
