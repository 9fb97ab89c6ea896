// Where a model's text and fuse-map file readers and writers differ.
// Every member at its default is the plain behaviour.
#pragma once

namespace tvbuf {

struct FormatRules {};

}  // namespace tvbuf
