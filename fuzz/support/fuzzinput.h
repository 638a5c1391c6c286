// Reading typed values from a fuzz input, and the check that turns a wrong result into a
// crash the fuzzer keeps.
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Aborts with `what` when `condition` fails, in every build (never compiled out).
#define FUZZ_CHECK(condition, what)                                                                          \
  do {                                                                                                       \
    if (!(condition)) {                                                                                      \
      std::fprintf(stderr, "fuzz check failed: %s (%s) at %s:%d\n", what, #condition, __FILE__, __LINE__);   \
      std::abort();                                                                                          \
    }                                                                                                        \
  } while (0)

namespace zemfuzz {

// Takes values from the front of the input; past its end every value is zero or empty.
class Input {
public:
    Input(const uint8_t* data, size_t size) : at(data), left(size) {}

    bool empty() const { return left == 0; }
    size_t remaining() const { return left; }

    uint8_t byte()
    {
        if (left == 0)
            return 0;
        --left;
        return *at++;
    }
    uint16_t u16() { return uint16_t(byte() | byte() << 8); }
    uint32_t u32() { return uint32_t(u16()) | uint32_t(u16()) << 16; }
    bool flag() { return byte() & 1; }

    // Up to `max` raw UTF-16 code units (NULs and lone surrogates included), the count
    // taken from the input first.
    QString utf16(int max = 64)
    {
        const int length = byte() % (max + 1);
        QString text;
        for (int i = 0; i < length && left >= 2; ++i)
            text.append(QChar(u16()));
        return text;
    }
    // Up to `max` bytes, the count taken from the input first.
    QByteArray bytes(int max = 64)
    {
        const size_t length = std::min<size_t>(byte() % (max + 1), left);
        QByteArray taken(reinterpret_cast<const char*>(at), int(length));
        at += length;
        left -= length;
        return taken;
    }
    // Everything not yet taken.
    QByteArray rest()
    {
        QByteArray taken(reinterpret_cast<const char*>(at), int(left));
        at += left;
        left = 0;
        return taken;
    }

private:
    const uint8_t* at;
    size_t left;
};

// Whether an input may hold JSON nested too deeply for the leak check. Qt 5's JSON reader
// leaks what a repeated key replaces, and fuzz/lsan.supp tells that leak from ours by the
// reader's entry on the allocation's stack; the reader recurses twice a level, so past about
// a hundred levels the recorded stack (at most 255 frames) no longer reaches it. Counting
// every opening bracket byte bounds the depth of any text the input decodes to, whether
// read as bytes or as UTF-16.
inline bool mayNestTooDeep(const uint8_t* data, size_t size)
{
    constexpr size_t limit = 100;
    size_t openers = 0;
    for (size_t i = 0; i < size; ++i)
        openers += data[i] == '[' || data[i] == '{';
    return openers > limit;
}

} // namespace zemfuzz
