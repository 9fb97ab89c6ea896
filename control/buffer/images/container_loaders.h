// Loaders of the eMMC image containers: each assembles a container file into
// its buffer image (header, part headers, fixed areas, EXT4 partitions
// expanded from their sparse images, raw partitions) and logs where every
// piece came from and went to.
#pragma once

#include <cstdint>
#include <string>

#include "control/buffer/storage/buffer_conventions.h"
#include "control/buffer/storage/memory_map_file.h"

namespace tvbuf {

// Each returns the run flag's value when the walk completed (so FALSE when the
// operator stopped it), FALSE on any failure. The buffer must already be
// mapped at the device's size; the pieces written stay there after a failure.
int32_t LoadGptExtFatImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run);       // 251
int32_t LoadGptExtFatVarImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run);    // 256
int32_t LoadEmmcBootGptImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run);     // 253
int32_t LoadEmmcBootGptVarImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run);  // 257
int32_t LoadEmmcNvidiaImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run);      // 254
int32_t LoadEmmcNvidiaVarImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run);   // 258
int32_t LoadQ8x60M2KImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run);        // 261
int32_t LoadQ8x60M2KVarImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run);     // 265
int32_t LoadEmmcBootSGptImage(CMemoryMapFile& buf, const std::string& path, const RunFlag* run);    // 270

using ContainerLoader = int32_t (*)(CMemoryMapFile& buf, const std::string& path, const RunFlag* run);

// The loader of a container device's Algorithm; null for any other Algorithm.
ContainerLoader ContainerLoaderFor(uint32_t algorithm);

}  // namespace tvbuf
