/*
 * Offers the shared sparse expanders and container loaders under names of the tvw namespace. Each
 * function hands its arguments straight on and returns the shared result unchanged; the expanders
 * also put a zero where the shared code takes the image size. No state is kept here between calls.
 */
#include "models/tarvel_w/tvw_buffer_sparse.h"

#include "control/buffer/images/container_loaders.h"
#include "control/buffer/images/sparse_image.h"

namespace tvw {

// The size of the image in the file is not used by the expanders.
BOOL ExpandSparseToPart(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset, uint64_t bufferAddress,
                        tvbuf::ExtPartHeader& header, const tvbuf::RunFlag* run) {
    return tvbuf::ExpandSparseToPartHeader(buf, path, fileOffset, 0, bufferAddress, header, run);
}

// Takes a single partition entry where ExpandSparseToPart takes the whole partition header.
BOOL ExpandSparseWithTrailer(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset,
                             uint64_t bufferAddress, tvbuf::ExtPartEntry& record, const tvbuf::RunFlag* run) {
    // File offset, zero size and buffer address are neighbouring integers, so a swapped pair could
    // compile unnoticed.
    return tvbuf::ExpandSparseFile(buf, path, fileOffset, 0, bufferAddress, record, run);
}

// The parameters equal those of ExpandSparseWithTrailer, so only the name picks the 32 variant and
// the compiler cannot catch a mix-up.
BOOL ExpandSparseWithTrailer32(CMemoryMapFile& buf, const std::string& path, uint64_t fileOffset,
                               uint64_t bufferAddress, tvbuf::ExtPartEntry& record, const tvbuf::RunFlag* run) {
    return tvbuf::ExpandSparseFile32(buf, path, fileOffset, 0, bufferAddress, record, run);
}

int32_t LoadGptExtFatImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run) {
    // The tvbuf qualifier is needed: without it, lookup would also find this function of the same
    // name and signature.
    return tvbuf::LoadGptExtFatImage(buf, path, run);
}
int32_t LoadEmmcBootGptImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run) {
    return tvbuf::LoadEmmcBootGptImage(buf, path, run);
}
int32_t LoadEmmcNvidiaImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run) {
    return tvbuf::LoadEmmcNvidiaImage(buf, path, run);
}
int32_t LoadGptExtFatVarImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run) {
    return tvbuf::LoadGptExtFatVarImage(buf, path, run);
}
int32_t LoadEmmcBootGptVarImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run) {
    return tvbuf::LoadEmmcBootGptVarImage(buf, path, run);
}
int32_t LoadEmmcNvidiaVarImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run) {
    return tvbuf::LoadEmmcNvidiaVarImage(buf, path, run);
}
int32_t LoadQ8x60M2KImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run) {
    return tvbuf::LoadQ8x60M2KImage(buf, path, run);
}
int32_t LoadQ8x60M2KVarImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run) {
    return tvbuf::LoadQ8x60M2KVarImage(buf, path, run);
}
// The one loader here whose target has a different name: the shared function carries no Var.
int32_t LoadEmmcBootSGptVarImage(CMemoryMapFile& buf, const std::string& path, const tvbuf::RunFlag* run) {
    return tvbuf::LoadEmmcBootSGptImage(buf, path, run);
}

}  // namespace tvw
