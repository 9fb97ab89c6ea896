// Sparse and partitioned images in the Tarvel-W buffer under the names of
// this control: the sparse expanders with the segment list in a 512-byte part
// header or in a trailer behind the data, and the loaders that turn a raw
// partitioned image into its container. The work is the shared buffer code's;
// what this model does differently comes from the buffer's row.
#pragma once

#include <cstdint>
#include <string>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/memory_map_file.h"

namespace tvbuf {
struct ExtPartHeader;
struct ExtPartEntry;
}  // namespace tvbuf

namespace tvw {

// The sparse image at `fileOffset` (28-byte file header, 12-byte chunk
// headers) expanded to `bufferAddress`; the data length and the segments (in
// bytes) go into the part header, every step into the log. The run flag is
// read between chunks (null: never stops).
BOOL ExpandSparseToPart(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint64_t bufferAddress,
                        tvbuf::ExtPartHeader& header, const tvbuf::RunFlag* run = nullptr);
// The same with the segments (starts in 512-byte sectors) in a trailer
// behind the data; the record gets the data length and the trailer length.
BOOL ExpandSparseWithTrailer(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset,
                             uint64_t bufferAddress, tvbuf::ExtPartEntry& record,
                             const tvbuf::RunFlag* run = nullptr);
// The same for a 32-byte file header with 16-byte chunk headers.
BOOL ExpandSparseWithTrailer32(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset,
                               uint64_t bufferAddress, tvbuf::ExtPartEntry& record,
                               const tvbuf::RunFlag* run = nullptr);

// The loaders of raw partitioned images, one per pack index (251 to 270):
// the run flag's value when the image was assembled, 0 on any failure.
int32_t LoadGptExtFatImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run);        // 251
int32_t LoadEmmcBootGptImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run);      // 253
int32_t LoadEmmcNvidiaImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run);       // 254
int32_t LoadGptExtFatVarImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run);     // 256
int32_t LoadEmmcBootGptVarImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run);   // 257
int32_t LoadEmmcNvidiaVarImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run);    // 258
int32_t LoadQ8x60M2KImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run);         // 261
int32_t LoadQ8x60M2KVarImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run);      // 265
int32_t LoadEmmcBootSGptVarImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run);  // 270

}  // namespace tvw
