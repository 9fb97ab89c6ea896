#include "control/dialogs/workbook/ufs_workbook.h"

namespace tvbuf {

BOOL SaveUfsWorkbook(const std::string&, const UfsHeader&, const UfsPartitionFileNames&) { return FALSE; }

BOOL LoadUfsWorkbook(const std::string&, UfsHeader&, UfsPartitionFileNames&) { return FALSE; }

}  // namespace tvbuf
