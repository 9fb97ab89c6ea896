/*
 * Answers false to both calls, whatever the name, and writes no header.
 */
#include "control/buffer/tar_package.h"

namespace tvbuf {

bool IsTarPackageName(const std::string&) { return false; }
bool MakeUstarHeader(const std::string&, uint64_t, uint8_t (&)[kTarBlock]) { return false; }

}  // namespace tvbuf
