// The few places where one model's image-package code behaves differently
// from another's. The buffer carries the model's set; every flag off is the
// plain behaviour.
#pragma once

namespace binary_merge {
struct DialogRow;
}

namespace tvbuf {

struct PackageVariant {
    // The MD5 edit grid reads its PIT file into one cleared table of the head
    // and 128 entries (bytes the file lacks read as zero, bytes past the table
    // are not read) instead of listing the entries the file holds.
    bool fixedPitTable = false;
    // ExpandSparseFile and ExpandSparseFile32 log the file header's range,
    // block size and chunk count; ExpandSparseFile also logs each data run
    // as it writes the run table.
    bool sparseHeaderLog = false;
    // The PIT, MD5 and TAR merges (273, 279) refuse a TAR member header
    // without the ustar magic.
    bool ustarCheck = false;
    // The USTAR merge (290) logs each member header with the member's name
    // and size.
    bool tarHeaderDetail = false;
    // The Binary Merge and MD5 edit dialogs of the model; null: the plain ones.
    const binary_merge::DialogRow* mergeDialogs = nullptr;

    friend bool operator==(const PackageVariant&, const PackageVariant&) = default;
};

}  // namespace tvbuf
