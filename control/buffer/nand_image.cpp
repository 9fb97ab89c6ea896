/*
 * Answers FALSE at once, leaving the context and path untouched.
 */
#include "control/buffer/nand_image.h"

namespace tvbuf {

BOOL MergeNandImage(MergeContext&, std::string&) { return FALSE; }

}  // namespace tvbuf
