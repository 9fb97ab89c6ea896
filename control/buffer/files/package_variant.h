// The few places where one model's image-package code behaves differently
// from another's. The buffer carries the model's set; every flag off is the
// plain behaviour.
#pragma once

#include "control/buffer/merges/wifi_files.h"

namespace emmc_files {
struct FormSet;
}
namespace binary_merge {
struct DialogRow;
}
namespace tvbuf {
struct FileSaveRow;
}

namespace tvbuf {

struct FileOpenRow;

struct PackageVariant {
    // The MD5 edit grid reads its PIT file into one cleared table of the head
    // and 128 entries (bytes the file lacks read as zero, bytes past the table
    // are not read) instead of listing the entries the file holds.
    bool fixedPitTable = false;
    // ExpandSparseFile and ExpandSparseFile32 log the file header's range,
    // block size and chunk count.
    bool sparseHeaderLog = false;
    // The PIT, MD5 and TAR merges (273, 279) refuse a TAR member header
    // without the ustar magic.
    bool ustarCheck = false;
    // The USTAR merge (290) logs each member header with the member's name
    // and size.
    bool tarHeaderDetail = false;
    // ExpandSparseFile logs each data run as it writes the run table.
    bool sparseRunLog = false;
    // The EMMCBOOTGPT_Var loader copies NONE partitions without progress of their own.
    bool quietVarNoneCopies = false;
    // The GPTEXTFAT loaders pass an RFS entry of size 0 over instead of failing.
    bool skipEmptyRfs = false;
    // eMMC SMD loaders (259, 260): the main image is known by its
    // "EMMCSMDIMG" tag over 10 bytes, not by the device's ID patterns.
    bool smdMainByTag = false;
    // eMMC SMD loaders: a re-size sets only BufferEnd (not the record's
    // checksum range end) and the sums cover the whole buffer.
    bool smdSumsWholeBuffer = false;
    // eMMC SMD loaders: the image is not compared with the device bytes.
    bool smdNoDeviceLimit = false;
    // The eMMC file dialogs of the merges; null: the plain ones.
    const emmc_files::FormSet* emmcForms = nullptr;
    // The NAND image merge sums from 0 to the BufferEnd option instead of
    // over the record's checksum range.
    bool nandSumsToBufferEnd = false;
    // The template and control ids of the NAND image merge's file dialog.
    wifi_files::DialogIds nandMergeDialog = wifi_files::kPlainIds;
    // The warning of a configuration with more partitions than the header
    // holds; null: the warning of a configuration that cannot be read.
    const char* nandTooManyPartitions = nullptr;
    // The Binary Merge and MD5 edit dialogs of the model; null: the plain ones.
    const binary_merge::DialogRow* mergeDialogs = nullptr;
    // The two-file SMD merges (268, 272, 277, 280) read headers whose fields lie four bytes further on.
    bool smdTwoFileHeadersMoved = false;
    // TAR and PIT package merges: the re-size sets only BufferEnd and takes
    // no device limit; the sums cover the whole buffer.
    bool packageSumsWholeBuffer = false;
    // The PIT merge of 28-byte sparse headers (273) places "meta-data/"
    // entries like any other.
    bool pitPlacesMetaData = false;
    // The PIT merges tag table entry 0 "EXTPART1" even without a sparse entry.
    bool pitFirstTagAlways = false;
    // The PIT merges log each member's name behind its header offsets.
    bool pitHeaderNameLog = false;
    // "Merge.txt" lines end with CR LF instead of CR CR LF.
    bool reportCrLf = false;
    // The TAR and PIT merges place every member as its header and its data,
    // whatever its type (a directory, a link); a member without data is its
    // header alone. Plain: the TAR merges refuse a member without data, the
    // PIT merges pass over members that hold no regular file. Pax and
    // long-name headers are refused either way.
    bool tarPlacesEveryMember = false;
    // The file open of the model; null: the plain one.
    const FileOpenRow* openRow = nullptr;
    // The model's file save row; null: the plain one.
    const FileSaveRow* saveRow = nullptr;

    friend bool operator==(const PackageVariant&, const PackageVariant&) = default;
};

}  // namespace tvbuf
