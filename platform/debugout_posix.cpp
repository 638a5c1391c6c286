#include "platform/debugout.h"

#include "platform/file.h"

#include <QtCore/QString>

#include <atomic>
#include <cstdlib>
#include <memory>
#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

namespace ZEM {
namespace {

bool silencedBy(const char* setting)
{
    if (!setting)
        return false;
    const QLatin1String value(setting);
    for (const char* off : {"off", "0", "false", "no"}) {
        if (value.compare(QLatin1String(off), Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// Read when the library loads and again by readTraceSwitch: never per text, since looking
// through the environment costs a record as much again in a process with many variables.
std::atomic<bool> silenced{silencedBy(std::getenv("ZEM_TRACE"))};

// Copies the longest run of ASCII units other than NUL, a block at a time, and returns
// where the run ends. The first unit that is not copied is left to the caller.
inline const char16_t* copyAscii(const char16_t* unit, const char16_t* last, char*& out)
{
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i limit = _mm_set1_epi16(0x80);
    while (last - unit >= 8) {
        const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(unit));
        // Signed compares: a unit of 0x8000 or more reads as negative and fails the first.
        const __m128i ascii = _mm_and_si128(_mm_cmpgt_epi16(eight, zero), _mm_cmplt_epi16(eight, limit));
        const unsigned mask = unsigned(_mm_movemask_epi8(ascii));
        // All eight bytes are stored; only those of the leading ASCII units are kept. The
        // buffer has room: three bytes for each unit still to come.
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(eight, eight));
        if (mask != 0xffff) {
            const int leading = __builtin_ctz(~mask) / 2;
            out += leading;
            return unit + leading;
        }
        out += 8;
        unit += 8;
    }
#endif
    while (unit != last && *unit != 0 && *unit < 0x80)
        *out++ = char(*unit++);
    return unit;
}

// UTF-8 as QString::toUtf8 writes it: a surrogate that is not half of a pair becomes '?'.
// A pair may span two pieces. Stops at the first NUL; returns the end of what it wrote.
char* encodeUtf8(std::initializer_list<QStringView> pieces, char* out)
{
    char16_t high = 0;
    for (QStringView piece : pieces) {
        const char16_t* unitAt = piece.utf16();
        const char16_t* const last = unitAt + piece.size();
        while (unitAt != last) {
            if (!high) {
                unitAt = copyAscii(unitAt, last, out);
                if (unitAt == last)
                    break;
            }
            const char16_t unit = *unitAt++;
            if (high) {
                const char16_t first = high;
                high = 0;
                if (QChar::isLowSurrogate(unit)) {
                    const char32_t point = QChar::surrogateToUcs4(first, unit);
                    *out++ = char(0xf0 | (point >> 18));
                    *out++ = char(0x80 | ((point >> 12) & 0x3f));
                    *out++ = char(0x80 | ((point >> 6) & 0x3f));
                    *out++ = char(0x80 | (point & 0x3f));
                    continue;
                }
                *out++ = '?';
            }
            if (unit == 0)
                return out;
            if (unit < 0x80) {
                *out++ = char(unit);
            } else if (unit < 0x800) {
                *out++ = char(0xc0 | (unit >> 6));
                *out++ = char(0x80 | (unit & 0x3f));
            } else if (QChar::isHighSurrogate(unit)) {
                high = unit;
            } else if (QChar::isLowSurrogate(unit)) {
                *out++ = '?';
            } else {
                *out++ = char(0xe0 | (unit >> 12));
                *out++ = char(0x80 | ((unit >> 6) & 0x3f));
                *out++ = char(0x80 | (unit & 0x3f));
            }
        }
    }
    if (high)
        *out++ = '?';
    return out;
}

} // namespace

void readTraceSwitch()
{
    silenced.store(silencedBy(std::getenv("ZEM_TRACE")), std::memory_order_relaxed);
}

void writeDebuggerText(std::initializer_list<QStringView> pieces)
{
    if (silenced.load(std::memory_order_relaxed))
        return;
    size_t units = 0;
    for (QStringView piece : pieces)
        units += size_t(piece.size());
    // At most three bytes a code unit: a pair of units makes four.
    const size_t most = 3 * units;
    char local[4096];
    local[0] = '\0'; // nothing else of it is read before it is written
    std::unique_ptr<char[]> large;
    char* buffer = local;
    if (most > sizeof local) {
        large.reset(new char[most]);
        buffer = large.get();
    }
    writeAll(standardError, buffer, encodeUtf8(pieces, buffer) - buffer);
}

} // namespace ZEM
