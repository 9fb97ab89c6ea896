/*
 * Each merge here returns FALSE straight away, so a caller gets neither a changed context nor a
 * text from it.
 */
#include "control/buffer/smd_merges.h"

namespace tvbuf {

BOOL MergeUnifiedCscSmd(MergeContext&, std::string&) { return FALSE; }
BOOL MergeUnifiedCscSmd272(MergeContext&, std::string&) { return FALSE; }
BOOL MergeWp7Smd(MergeContext&, std::string&) { return FALSE; }
BOOL MergeWp8Smd(MergeContext&, std::string&) { return FALSE; }
BOOL MergeFactorySmd(MergeContext&, std::string&) { return FALSE; }

}  // namespace tvbuf
