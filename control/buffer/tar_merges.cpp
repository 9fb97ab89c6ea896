/*
 * Turns both merges down: each returns FALSE and uses neither argument.
 */
#include "control/buffer/tar_merges.h"

namespace tvbuf {

BOOL MergeTarImages(MergeContext&, std::string&) { return FALSE; }
BOOL MergeTarImagesCompact(MergeContext&, std::string&) { return FALSE; }

}  // namespace tvbuf
