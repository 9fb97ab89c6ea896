// Where a model's checksum, CRC and CRC tables differ, by pack index.
// Every member at its default is the plain behaviour.
#pragma once

namespace tvbuf {

struct SumRules {};

}  // namespace tvbuf
