// Where a model's image headers and containers differ, by pack index.
// Every member at its default is the plain behaviour.
#pragma once

namespace tvbuf {

struct HeaderRules {};

}  // namespace tvbuf
