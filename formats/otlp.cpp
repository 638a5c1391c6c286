/*
 * Builds string and integer values and compares values deeply, the two equality operators calling
 * each other down through nested lists.
 */
#include "formats/otlp.h"

#include <cstring>

namespace ZEM::Formats {

AnyValue AnyValue::ofString(const QString& text)
{
    AnyValue value;
    value.kind = String;
    value.string = text;
    return value;
}

AnyValue AnyValue::ofInt(qint64 number)
{
    AnyValue value;
    value.kind = Int;
    value.integer = number;
    return value;
}

// Only the field that `kind` selects is compared, so leftovers in the others do not count, and Int
// 1 never equals Double 1.
bool operator==(const AnyValue& a, const AnyValue& b)
{
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
    case AnyValue::Empty:
        return true;
    case AnyValue::String:
        return a.string == b.string;
    case AnyValue::Bool:
        return a.boolean == b.boolean;
    case AnyValue::Int:
        return a.integer == b.integer;
    case AnyValue::Double:
        // Bit for bit, so that a NaN equals itself and -0 differs from 0.
        return std::memcmp(&a.number, &b.number, sizeof a.number) == 0;
    case AnyValue::Array:
        return a.values == b.values;
    // Order counts: the same pairs listed in another order are not equal.
    case AnyValue::KvList:
        return a.entries == b.entries;
    case AnyValue::Bytes:
        return a.bytes == b.bytes;
    }
    return false;
}

bool operator==(const KeyValue& a, const KeyValue& b)
{
    return a.key == b.key && a.value == b.value;
}

} // namespace ZEM::Formats
