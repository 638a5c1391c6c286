#include "formats/jsontext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ZEM::Formats {
namespace {

constexpr double twoPow53 = 9007199254740992.0;
constexpr double twoPow64 = 18446744073709551616.0;

// Past this many decimals the general search is quicker than trying each count in turn.
constexpr int maxShortDecimals = 6;

// A number of at least 0.001 with a few decimals, such as 2.75, without the general search
// for the shortest digits. With k decimals, at most fifteen digits in all, the one integer
// within rounding distance of the value times 10^k is the nearest, and it stands for the
// value exactly when dividing it by 10^k gives the value back; the first such k gives the
// shortest digits, which Qt writes in the decimal form for a number of this size. Returns
// the length written, 0 where the general search must do it.
int shortDecimal(double value, double magnitude, char* out)
{
    if (magnitude < 1e-3)
        return 0;
    double scale = 1;
    for (int decimals = 1; decimals <= maxShortDecimals; ++decimals) {
        scale *= 10;
        const double scaled = magnitude * scale;
        if (scaled >= 1e15)
            return 0;
        const qint64 nearest = qint64(scaled + 0.5);
        if (double(nearest) / scale != magnitude)
            continue;
        char digits[24];
        const char* const last = std::to_chars(digits, digits + sizeof digits, nearest).ptr;
        const int count = int(last - digits);
        char* at = out;
        if (value < 0)
            *at++ = '-';
        if (count > decimals) {
            for (int i = 0; i < count - decimals; ++i)
                *at++ = digits[i];
            *at++ = '.';
            for (int i = count - decimals; i < count; ++i)
                *at++ = digits[i];
        } else {
            *at++ = '0';
            *at++ = '.';
            for (int i = count; i < decimals; ++i)
                *at++ = '0';
            for (int i = 0; i < count; ++i)
                *at++ = digits[i];
        }
        return int(at - out);
    }
    return 0;
}

} // namespace

// Qt writes a finite number in its shortest round-trip digits: as a plain integer when the
// magnitude is a whole number below 2^64 (digits past the shortest ones become zeros), and
// otherwise in whichever of the decimal and the exponent form its rule finds shorter, the
// exponent with a sign and at least two digits. Zero is "0", also for -0.0.
int jsonNumberText(double value, char* out)
{
    if (!std::isfinite(value)) {
        std::memcpy(out, "null", 4);
        return 4;
    }
    const double magnitude = std::fabs(value);
    const bool whole = magnitude < twoPow64 && std::floor(magnitude) == magnitude;
    if (whole && magnitude < twoPow53)
        return int(std::to_chars(out, out + maxJsonNumberText, qint64(value)).ptr - out);

    if (!whole) {
        if (const int written = shortDecimal(value, magnitude, out))
            return written;
    }

    // "d.ddde[+-]x": the shortest digits that read back as the same value.
    char scientific[40];
    const auto result =
        std::to_chars(scientific, scientific + sizeof scientific, magnitude, std::chars_format::scientific);
    const char* const mark =
        static_cast<const char*>(std::memchr(scientific, 'e', size_t(result.ptr - scientific)));
    char digits[24];
    int count = 0;
    for (const char* c = scientific; c != mark; ++c) {
        if (*c != '.')
            digits[count++] = *c;
    }
    int exponent = 0;
    std::from_chars(mark + (mark[1] == '+' ? 2 : 1), result.ptr, exponent);
    const int point = exponent + 1; // digits before the decimal point

    bool decimal;
    if (whole)
        decimal = true;
    else if (point <= 0)
        decimal = 1 - point <= 4;
    else
        decimal = point <= count + 5;

    char* at = out;
    if (value < 0)
        *at++ = '-';
    if (!decimal) {
        *at++ = digits[0];
        if (count > 1) {
            *at++ = '.';
            for (int i = 1; i < count; ++i)
                *at++ = digits[i];
        }
        *at++ = 'e';
        *at++ = exponent < 0 ? '-' : '+';
        const int shown = std::abs(exponent);
        if (shown < 10)
            *at++ = '0';
        at = std::to_chars(at, out + maxJsonNumberText, shown).ptr;
        return int(at - out);
    }
    if (point <= 0) {
        // At most four zeros after the point: the exponent form is taken below 1e-4.
        *at++ = '0';
        *at++ = '.';
        for (int i = point; i < 0; ++i)
            *at++ = '0';
        for (int i = 0; i < count; ++i)
            *at++ = digits[i];
    } else if (point < count) {
        for (int i = 0; i < count; ++i) {
            if (i == point)
                *at++ = '.';
            *at++ = digits[i];
        }
    } else {
        // A whole number below 2^64 has at most twenty digits.
        for (int i = 0; i < count; ++i)
            *at++ = digits[i];
        for (int i = count; i < point; ++i)
            *at++ = '0';
    }
    return int(at - out);
}

void appendJsonNumber(QString& out, double value)
{
    char text[maxJsonNumberText];
    const int size = jsonNumberText(value, text);
    out += QLatin1String(text, size);
}

void appendJsonString(QString& out, QStringView text)
{
    const qsizetype used = out.size();
    out.resize(used + text.size() + 2);
    QChar* at = out.data() + used;
    *at++ = QLatin1Char('"');
    at = writeJsonEscaped(text, at, [&out](QChar* reached, qsizetype more) {
        // Room for the escape, the rest and the closing quote.
        const qsizetype done = reached - out.constData();
        if (out.size() - done < more + 1)
            out.resize(int(std::max<qsizetype>(done + more + 1, 2 * qsizetype(out.size()))));
        return out.data() + done;
    });
    *at++ = QLatin1Char('"');
    out.resize(at - out.constData());
}

} // namespace ZEM::Formats
