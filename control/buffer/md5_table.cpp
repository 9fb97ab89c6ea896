/*
 * Answers each MD5 table call with a constant and uses none of its arguments: a table counts as
 * all zero, a search gives -1, reads and writes give false.
 */
#include "control/buffer/md5_table.h"

namespace tvbuf {

std::string Md5EntryName(const Md5TableBytes&, size_t) { return {}; }
int32_t Md5EntryInclude(const Md5TableBytes&, size_t) { return 0; }
void SetMd5EntryInclude(Md5TableBytes&, size_t, int32_t) {}
int32_t FindMd5Eop(const Md5TableBytes&) { return -1; }
bool IsAllZero(const Md5TableBytes&) { return true; }
bool ReadMd5PackageTable(const std::string&, Md5TableBytes&, TarHeaderBytes&) { return false; }
bool WriteMd5Image(const std::string&, const Md5TableBytes&, const TarHeaderBytes&, bool) { return false; }

}  // namespace tvbuf
