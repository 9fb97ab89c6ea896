// What a model's file open does differently from the plain one: how its file
// family byte chooses filter, reader and hex probe, which pack indexes open
// through a dialog of their own, which the silent open refuses, the header
// tags it tests before loading, the identities it verifies afterwards and the
// range the sums after a load cover. Plain values: a model fills one in.
#pragma once

#include <cstdint>
#include <span>

#include "control/buffer/base/device_view.h"

namespace tvbuf {

// Entries of the open dialog.
enum class OpenFilter { BinaryThenHex, HexThenBinary, Binary, Hex, Pof, Jedec, Prg };
// Reader of a load: by the chosen entry (binary or hexadecimal text) or fixed.
enum class OpenReader { ByEntry, Binary, Hex, Pof, Jedec };
// When the file is first asked whether it holds hexadecimal text.
enum class HexProbeRule { HexEntry, Always, Never };

struct OpenFamily {
    OpenFilter filter;
    OpenReader reader;
    HexProbeRule probe;
    // A binary entry compares the ID patterns and asks before a file larger
    // than the device is loaded.
    bool binaryChecks;
    // The hexadecimal-text reader refuses a file its probe calls binary.
    bool hexReaderProbes = true;
};

// A family byte takes the first rule for which (byte & mask) == value.
struct OpenFamilyRule {
    uint8_t mask;
    uint8_t value;
    OpenFamily family;
};

// Pack indexes whose open shows a loader's own dialog.
enum class DialogOpen { EmmcSmd, EmmcSmd2, Ext4Compressed, MoviNand };
struct DialogOpenRow {
    uint32_t pack;
    DialogOpen open;
};

// A tag the file must carry at offset 0 before an image of the pack loads,
// tested in place of the device's ID patterns.
struct OpenTagRow {
    uint32_t pack;
    const char* tag;  // compared over `length` bytes, NUL padded
    uint32_t length;
    const char* refusal;
};

// What the checks after loading do with the identity of an image kind.
enum class IdentityAction {
    None,
    Compare,          // compare at the offset
    StampOrCompare,   // stamp after a container expansion, else compare
    StampWhenEmpty,   // name and sum texts without NULs: stamp when all zero, else compare
    CompareSums,      // compare the sum texts only
};

struct IdentityPlace {
    IdentityAction action = IdentityAction::None;
    uint64_t offset = 0;     // of the identity (of the name, for StampWhenEmpty)
    uint64_t headerEnd = 0;  // the buffer must hold the header up to here
};

struct IdentityRow {
    uint32_t pack;
    IdentityPlace place;
};

struct PackRange {
    uint32_t first = 1, last = 0;  // empty by default
    bool Has(uint32_t pack) const { return pack >= first && pack <= last; }
};

struct FileOpenRow {
    std::span<const OpenFamilyRule> families;
    OpenFamily otherFamily;  // a byte no rule takes
    std::span<const DialogOpenRow> dialogOpens;
    std::span<const uint32_t> silentRefused;
    // Files of these packs must not start with a vendor header.
    PackRange noVendorHeader{};
    // Pack whose files must start with "CAVHEAD0"; 0: none. The field of the
    // device that holds the pack compared, and whether the test comes before
    // the question on a file larger than the device.
    uint32_t cavHeaderPack = 0;
    uint32_t DeviceView::*cavHeaderPackOf = &DeviceView::Algorithm;
    bool cavHeaderFirst = false;
    // Binary files are compared with the device's ID patterns.
    bool idPatterns = true;
    std::span<const OpenTagRow> headerTags{};
    // The eMMC SMD image (259) whose header cannot be read.
    const char* emmcHeaderUnreadable = "eMMC File Open Failed.";
    // Sizes summed from header fields (268, 272, 274, and the end of 275)
    // are taken in 64 bits instead of 32.
    bool wideHeaderSizes = false;
    // Merge images sized by their file (262, 263, 264, 266, 267, 271, 273,
    // 279) must fit the device.
    bool imagesWithinDevice = false;
    // The die swap needs the file and the buffer to hold both dies whole.
    bool swapNeedsWholeDies = false;
    // Sums after a load cover the whole buffer instead of the record's
    // checksum range.
    bool sumsWholeBuffer = false;
    std::span<const IdentityRow> identities;
    // An identity naming another device of the selected device's family
    // passes without its sums being compared.
    bool identityFamilySkipsSums = true;
    // Pack whose buffer is cleared with 0x00 instead of the default data; 0: none.
    uint32_t zeroFillPack = 282;
    // The device's pack index names image kinds (containers, FAT, mass and
    // mango images, merge images) with checks of their own; otherwise every
    // device loads as a plain memory.
    bool packImageKinds = true;
    // Besides the vendor-header range, the FAT images and the dialog opens,
    // the pack index also names the image kinds of the other packs
    // (containers, mass and mango images, merge and whole-file images, the
    // common TAR types); otherwise those packs load as plain memories.
    bool sharedImageKinds = true;
    // A vendor or SMD header in the buffer after a text load refuses the
    // load (and clears the buffer): headers come with binary files only.
    bool headerNeedsBinaryLoad = true;
    // The silent open shows the warnings after loading on which the load
    // stands (sums or device against a header, the JEDEC file checksum) as
    // boxes, as the dialog open does, instead of log lines.
    bool silentLoadWarningBoxes = false;
    // The open reports its start to the host.
    bool reportsStart = true;
    // The silent open warns with a box, as the dialog open does, when the
    // device check before loading refuses a file (instead of a log line).
    bool silentDeviceTestWarns = false;
    // The silent open logs a device that differs from an image's identity
    // (instead of a warning box).
    bool silentIdentityDeviceLogs = false;
    // The silent open's log line before loading; null: the dialog open's.
    const char* silentLoadLog = nullptr;

    const OpenFamily& FamilyOf(uint8_t byte) const {
        for (const OpenFamilyRule& rule : families)
            if ((byte & rule.mask) == rule.value) return rule.family;
        return otherFamily;
    }
    const DialogOpenRow* DialogFor(uint32_t pack) const {
        for (const DialogOpenRow& row : dialogOpens)
            if (row.pack == pack) return &row;
        return nullptr;
    }
    const OpenTagRow* TagFor(uint32_t pack) const {
        for (const OpenTagRow& row : headerTags)
            if (row.pack == pack) return &row;
        return nullptr;
    }
    bool SilentRefuses(uint32_t pack) const {
        for (uint32_t refused : silentRefused)
            if (refused == pack) return true;
        return false;
    }
    IdentityPlace IdentityFor(uint32_t pack) const {
        for (const IdentityRow& row : identities)
            if (row.pack == pack) return row.place;
        return {};
    }
};

// The plain (Tarvel-K) open.
const FileOpenRow& PlainOpenRow();

}  // namespace tvbuf
