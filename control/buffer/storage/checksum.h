// Checksum and CRC of the buffer over a device's checksum range, with the
// image headers the units do not program skipped or counted as erased bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/device_view.h"

namespace tvbuf {

// Byte primitives; a length of 0 leaves the value as it is.
// Adds every byte to `sum` (wrapping at 2^32).
void SumBytes(const uint8_t* data, size_t length, uint32_t& sum);
// Reflected CRC-32 (0xEDB88320) register, fed byte by byte; the caller starts
// it at 0 and complements it at the end.
void UpdateCRC32(const uint8_t* data, size_t length, uint32_t& reg);
// The 32-bit signature register: each byte's bits spread to 0, 3, 5, 8, 10,
// 13, 16, 18, register shifted left by one, 0x400007 fed back from bit 31.
void UpdateOldCRC(const uint8_t* data, size_t length, uint32_t& reg);

// The registers after `count` further bytes of 0xFF, without walking them.
uint32_t FeedErasedCRC32(uint32_t reg, uint64_t count);
uint32_t FeedErasedOldCRC(uint32_t reg, uint64_t count);

// How a sum or a CRC table ended. A sum of 0 is a value like any other; only
// the status tells a failure.
enum class SumStatus : uint8_t {
    Ok,
    NoBuffer,      // no buffer file or mapping
    NoDevice,      // no library or no such record
    HeaderCheck,   // the FAT-family, mango or boot-record check failed, or the boot map was refused
    EmptyRange,    // the range, after its skips, holds no byte of the buffer
    BeyondBuffer,  // a table range that passes the buffer end
    BadArgument,   // a lane count or block size a table cannot have
    NoMemory,      // the table cannot be held
    ReadFailed,    // bytes of the range could not be read
    Stopped,       // the run flag was cleared
};

// Range operations over [start, end] (inclusive offsets, end cut to the
// buffer) with the sum rules of the buffer's model; they set BufferChecksum /
// BufferCRC to the low 16 bits of the result and return the 32-bit value, 0
// on a failure or a stop, with the reason in `*status` when asked for. The
// device is the record at `device` in the buffer's library; a missing library
// or record is a failure.
uint32_t CalcChecksum(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device, const RunFlag* run,
                      SumStatus* status = nullptr);
uint32_t CalcCRC(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device, const RunFlag* run,
                 SumStatus* status = nullptr);
uint32_t CalcChecksum(CMemoryMapFile& buf, uint64_t start, uint64_t end, const DeviceView& device,
                      const RunFlag* run, SumStatus* status = nullptr);
uint32_t CalcCRC(CMemoryMapFile& buf, uint64_t start, uint64_t end, const DeviceView& device,
                 const RunFlag* run, SumStatus* status = nullptr);

// Disk images with an MBR or a bare boot record (Algorithm 200): the
// partition size fields count as 0xFFFFFFFF. The buffer is not changed.
uint32_t CalcPartitionChecksum(CMemoryMapFile& buf, uint64_t start, uint64_t end, const RunFlag* run);
uint32_t CalcPartitionCRC(CMemoryMapFile& buf, uint64_t start, uint64_t end, const RunFlag* run);

// What file loads and merges do: the kind-5 start notice of the checksum
// (0xFFFF0010) or of the CRC (0xFFFF0011) to the owner window, then the sum.
uint32_t NotifyAndCalcChecksum(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device,
                               const RunFlag* run);
uint32_t NotifyAndCalcCRC(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device, const RunFlag* run);
uint32_t NotifyAndCalcChecksum(CMemoryMapFile& buf, uint64_t start, uint64_t end, const DeviceView& device,
                               const RunFlag* run);
uint32_t NotifyAndCalcCRC(CMemoryMapFile& buf, uint64_t start, uint64_t end, const DeviceView& device,
                          const RunFlag* run);

// NotifyAndCalcChecksum and then, while the run flag stays set,
// NotifyAndCalcCRC over the same range: the same messages, log lines, results
// and stops, with the buffer read once for both where their ranges agree.
// Whether the run flag is still set at the end.
bool NotifyAndCalcSums(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device, const RunFlag* run);
bool NotifyAndCalcSums(CMemoryMapFile& buf, uint64_t start, uint64_t end, const DeviceView& device,
                       const RunFlag* run);

}  // namespace tvbuf

// ---------------------------------------------------------------------------
// Sums fed from outside: a load that writes the buffer in order feeds the
// bytes of the range it will be summed over as it writes them, and the sums
// are finished from the registers instead of a walk over the buffer.

namespace tvbuf {

// Both registers over the bytes fed so far, from the first byte of
// [from, to].
struct FedSums {
    uint64_t from = 0, to = 0;  // the range to feed (inclusive)
    bool oldCrc = false;        // the device's CRC variant
    uint64_t fed = 0;           // bytes fed from `from`
    uint32_t sum = 0;
    uint32_t crc = 0;  // the old CRC's register, or the CRC-32 register (zlib's form)

    // Bytes following the ones fed; zero runs folded without walking them.
    void Bytes(const uint8_t* data, size_t length);
    void Zeros(uint64_t count);
    // Bytes summed apart, from registers at 0: their sum, their register
    // (the form above) and their count.
    void Join(uint32_t partSum, uint32_t partCrc, uint64_t length);
    uint64_t Next() const { return from + fed; }
    bool Complete() const { return fed == to - from + 1; }
};

// Sets up `fed` for the range NotifyAndCalcSums (device at `device`) walks
// over [start, end] on a buffer that starts with no image header. False
// when the device's sums read the buffer by rules of their own (boot map,
// partition image, FAT-family or Mango header check, one bit wide) or the
// range holds no byte: those sums are not fed.
bool PlanFedSums(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device, FedSums& fed);

// NotifyAndCalcSums with the registers of `fed` (null: none) where it holds
// every byte of the range both sums walk now: the same messages, progress,
// log lines, results and stops (a stop sums the windows walked before it
// again). Otherwise, e.g. when the buffer now starts with an image header,
// the sums walk the buffer. Whether the run flag is still set at the end.
bool NotifyAndFinishSums(CMemoryMapFile& buf, uint64_t start, uint64_t end, int32_t device, const RunFlag* run,
                         const FedSums* fed);

}  // namespace tvbuf
