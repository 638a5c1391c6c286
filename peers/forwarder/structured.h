// A payload read as a structured body: one JSON object becomes an OTLP key-value list, its
// keys in the text's order (repeats kept), integers as int values, other numbers as doubles,
// null as an empty value.
#pragma once

#include <QtCore/QString>

#include "formats/otlp.h"

namespace ZEM::Forwarder {

using Formats::AnyValue;

// Objects and arrays nested deeper than this leave the payload a string.
constexpr int maxStructuredDepth = 64;

// False, leaving `body` untouched, when the payload is not one JSON object (RFC 8259, with
// whitespace around it) or a number in it cannot keep its value (an integer beyond 64 bits, a
// number beyond a double's range); the payload then goes as a string.
bool structuredBody(const QString& payload, AnyValue* body);

} // namespace ZEM::Forwarder
