/*
 * Both merges return FALSE at once and leave their arguments untouched.
 */
#include "control/buffer/smd_table_merges.h"

namespace tvbuf {

BOOL MergeMainCacheModemSmd(MergeContext&, std::string&) { return FALSE; }
BOOL MergeMsm7x27aSmd(MergeContext&, std::string&) { return FALSE; }

}  // namespace tvbuf
