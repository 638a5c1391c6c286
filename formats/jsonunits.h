// What the JSON lexer and the escaper both look for in a string's UTF-16 units.
#pragma once

#include <QtCore/QtGlobal>

#if defined(__SSE2__)
#  include <emmintrin.h>
#endif

namespace ZEM::Formats {

// How many units from `from` on need no look of their own: none is a quote, a backslash, a
// C0 control or half of a surrogate pair. Counted eight at a time (none where SSE2 is
// missing), so the caller's own loop takes the units from there on, the first special one
// among them.
template <class Unit>
inline qsizetype plainUnitRun(const Unit* from, const Unit* end)
{
    static_assert(sizeof(Unit) == 2, "UTF-16 units");
    const Unit* at = from;
#if defined(__SSE2__)
    const __m128i bias = _mm_set1_epi16(short(0x8000));
    const __m128i controlLimit = _mm_set1_epi16(short(0x8020)); // 0x20, biased
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
    const __m128i surrogateMask = _mm_set1_epi16(short(0xf800));
    const __m128i surrogate = _mm_set1_epi16(short(0xd800));
    while (end - at >= 8) {
        const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        // Biased, so that the signed compare orders the units as unsigned ones.
        const __m128i controls = _mm_cmplt_epi16(_mm_xor_si128(eight, bias), controlLimit);
        const __m128i marks = _mm_or_si128(_mm_cmpeq_epi16(eight, quote), _mm_cmpeq_epi16(eight, backslash));
        const __m128i halves = _mm_cmpeq_epi16(_mm_and_si128(eight, surrogateMask), surrogate);
        const unsigned special =
            unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(controls, marks), halves)));
        if (special)
            return (at - from) + __builtin_ctz(special) / 2;
        at += 8;
    }
#else
    Q_UNUSED(end);
#endif
    return at - from;
}

} // namespace ZEM::Formats
