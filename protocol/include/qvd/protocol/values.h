// Register values: doubles on the API side, big-endian register bytes on the
// wire.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvd::proto {

// Bytes one value of the type takes on the wire (1 for kByte, 50 for kString).
size_t ValueBytes(int type);

// Encodes one numeric value (types 0..3). Rounds to the nearest integer for
// integer types. Returns false if the value does not fit the type (negative
// or too big for an unsigned type, NaN for an integer type); out is then
// left unchanged.
bool EncodeValue(int type, double value, uint8_t* out);
double DecodeValue(int type, const uint8_t* in);

float Float32FromBytes(const uint8_t* in);
void Float32ToBytes(float v, uint8_t* out);

}  // namespace qvd::proto
