// Where a model's buffer storage, fill, search, swaps and binary files differ.
// Every member at its default is the plain behaviour.
#pragma once

namespace tvbuf {

struct StorageRules {};

}  // namespace tvbuf
