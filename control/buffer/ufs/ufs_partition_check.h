// The check of a UFS image's partition table against its logical units and
// the device, and the step of the file open that runs it on the UFS header
// block of the buffer.
#pragma once

#include <cstdint>

#include "control/buffer/images/image_headers.h"
#include "control/buffer/ufs/ufs_header.h"
#include "platform/wintypes.h"

class CMemoryMapFile;

namespace tvbuf {

// UFS image whose buffer carries the header block (its provisioning is
// cleared when opened); kAlgCommonTarUfs images carry it too.
constexpr uint16_t kAlgUfsImage = 401;
inline bool IsUfsImageType(uint32_t algorithm) {
    return algorithm == kAlgCommonTarUfs || algorithm == kAlgUfsImage;
}

// Refreshes the device-dependent fields of `block` from record `device` of
// the buffer's library (InitUfsHeader), then checks each partition against
// every other one of its unit that starts at or before it: it must not start
// inside that one, and its end must lie within its unit's allocation (a unit
// outside 0 to 7 has none) and within the device; a partition no other one of
// its unit starts before is not measured. Ends are 64-bit. A partition count
// above the table is refused before the block is changed. The first fault
// ends the check with FALSE and its log line to the buffer's owner window; no
// record is a silent FALSE. Reads and writes only the header and the table,
// not the block's last 8 bytes.
BOOL CheckUfsPartitionSizes(const CMemoryMapFile& buf, int32_t device, UfsHeader& block);

// The UFS block step of a file open (image types 400 and 401), run after the
// binary reader: reads the header and the table from the buffer, checks them,
// clears Provisioning for type 401 and writes them back in one run. FALSE
// after a failed check (logged by it) or a block the buffer does not hold
// whole (a log line) leaves the buffer as it was; a failed write back has a
// log line of its own.
BOOL UfsBlockStep(CMemoryMapFile& buf, int32_t device);

}  // namespace tvbuf
