#include "models/tarvel_w/tvw_buffer_model.h"

#include <array>

#include "control/buffer/merges/emmc_files.h"
#include "control/buffer/merges/binary_merge.h"
#include "control/buffer/files/open_row.h"

namespace {

// ---- Image headers and containers ------------------------------------------

// FAT family by pack index: 43 to 45 "FATHEAD", 47 "FATHEAD32K", the SLC
// images 48 and 49 with their data 0x4000 further on, and the RFS images.
constexpr tvbuf::FatPackRow kFatPacks[] = {
    {43, tvbuf::ImageTagId::FatHead, false, 0},
    {44, tvbuf::ImageTagId::FatHead, false, 0},
    {45, tvbuf::ImageTagId::FatHead, false, 0},
    {47, tvbuf::ImageTagId::FatHead32K, false, 0},
    {48, tvbuf::ImageTagId::SlcFat, false, 0x4000},
    {49, tvbuf::ImageTagId::SlcFat32K, false, 0x4000},
    {tvbuf::kAlgRfsFat, tvbuf::ImageTagId::RfsFat, true, 0},
    {tvbuf::kAlgRfsFatVer2, tvbuf::ImageTagId::RfsFatVer2, true, 0},
};

tvbuf::HeaderRules HeaderRow() {
    return {
        .fatPacks = kFatPacks,
        .fatRecordPack = 53,
        .refuseMangoOverCount = true,
        .vendorHeaderLogsCut = true,
    };
}

// ---- Text and fuse-map files -----------------------------------------------

// The JEDEC header names this model and its checksum covers the whole
// buffer; ASCII hex bytes are separated by single blanks; BlueCore lines end
// with a carriage return alone.
tvbuf::FormatRules FormatRow() {
    return {
        .jedecGenerator = "Tarvel-W",
        .jedecSumsWholeBuffer = true,
        .asciiHexSeparated = true,
        .blueCoreLineEnd = "\r",
    };
}

// ---- Checksum, CRC and CRC tables ------------------------------------------

// Pack indices of the FAT-family, mass and mango images skip their headers;
// the headerless eMMC images count what they skip as erased bytes.
using tvbuf::SumCheck;
using tvbuf::SumErased;
constexpr tvbuf::SumRow kSumRows[] = {
    {40, 41, 1536, SumCheck::None, SumErased::None, false},
    {43, 44, 2048, SumCheck::FatHeader, SumErased::None, false},
    {45, 45, 10240, SumCheck::FatHeader, SumErased::None, false},
    {56, 56, 10240, SumCheck::None, SumErased::None, false},
    {47, 47, 0x8800, SumCheck::FatHeader, SumErased::None, false},
    {250, 250, 0x8800, SumCheck::FatHeader, SumErased::None, false},
    {252, 252, 0x8800, SumCheck::FatHeader, SumErased::None, false},
    {48, 48, 0x6800, SumCheck::FatHeader, SumErased::None, false},
    {49, 49, 51200, SumCheck::FatHeader, SumErased::None, false},
    {255, 255, 0, SumCheck::MangoHeader, SumErased::None, false},
    {259, 260, 1536, SumCheck::None, SumErased::Skip, true},
    {261, 261, 8192, SumCheck::None, SumErased::Skip, true},
    {263, 264, 8192, SumCheck::None, SumErased::Skip, true},
    {262, 262, 2560, SumCheck::None, SumErased::Skip, true},
    {276, 276, 2560, SumCheck::None, SumErased::Skip, true},
    {265, 265, 3072, SumCheck::None, SumErased::Skip, true},
    {271, 271, 3072, SumCheck::None, SumErased::Skip, true},
    {266, 269, 512, SumCheck::None, SumErased::Skip, true},
    {272, 274, 512, SumCheck::None, SumErased::Skip, true},
    {277, 277, 512, SumCheck::None, SumErased::Skip, true},
    {279, 280, 512, SumCheck::None, SumErased::Skip, true},
    // Every other headerless image: the CRC still counts the bytes before
    // the range start, the checksum does not.
    {259, UINT32_MAX, 0, SumCheck::None, SumErased::None, true},
};

tvbuf::SumRules SumRow() { return {.rows = kSumRows}; }

// ---- eMMC file dialogs -------------------------------------------------------

// The labels of the first dialog have ids of their own; the second lists
// main, cache and modem with the modem label at 234; SetWp8Mode keeps the low
// byte of its argument.
constexpr std::array<emmc_files::Row, 2> kSmdRows = {{
    {emmc_files::Slot::Main, 235, emmc_files::kMainLabel, 214, 215},
    {emmc_files::Slot::Cache, 236, emmc_files::kCacheLabel, 216, 217},
}};

constexpr std::array<emmc_files::Row, 3> kSmdModemRows = {{
    {emmc_files::Slot::Main, 0, emmc_files::kMainLabel, 224, 225},
    {emmc_files::Slot::Cache, 0, "Cache SMD Image (Except for some models)", 216, 217},
    {emmc_files::Slot::Modem, 234, emmc_files::kModemLabelSomeModels, 222, 223},
}};

// ---- Binary Merge and MD5 edit dialogs -------------------------------------

// Templates 210 and 211 with their own ids; the path grid keeps its own keys
// and hints at the cell under the mouse; a "md5.img" that cannot be created
// asks for a target.
constexpr binary_merge::DialogRow kMergeDialogs{
    .mergeTemplate = 210,
    .md5EditId = 243,
    .md5SaveId = 244,
    .mergeGridId = 245,
    .editTemplate = 211,
    .editGridId = 234,
    .errorCaption = "Tarvel-W Error",
    .keysEmptyPath = false,
    .cellHint = true,
    .askWhenImageNotCreated = true,
};

// ---- File open ----------------------------------------------------------------

// The family byte is a bit set, tested bit 0 first: binary or hex text, JEDEC,
// POF, PRG (read as hex text). Only 0 and 1 probe a hex entry, 3 probes every
// file; a byte with bit 1, 2 or 3 asks no size question.
using tvbuf::HexProbeRule;
using tvbuf::OpenFilter;
using tvbuf::OpenReader;
constexpr tvbuf::OpenFamily kBinaryOrHex{OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::HexEntry, true};
constexpr tvbuf::OpenFamilyRule kOpenFamilies[] = {
    {0xFF, 0, kBinaryOrHex},
    {0xFF, 1, kBinaryOrHex},
    {0xFF, 3, {OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::Always, false}},
    {0x0F, 1, {OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::Never, true}},
    {1, 1, {OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::Never, false}},
    {2, 2, {OpenFilter::Jedec, OpenReader::Jedec, HexProbeRule::Never, false}},
    {4, 4, {OpenFilter::Pof, OpenReader::Pof, HexProbeRule::Never, false}},
    {8, 8, {OpenFilter::Prg, OpenReader::Hex, HexProbeRule::Never, false}},
};

constexpr tvbuf::DialogOpenRow kDialogOpens[] = {
    {56, tvbuf::DialogOpen::MoviNand},
    {260, tvbuf::DialogOpen::EmmcSmd},
    {276, tvbuf::DialogOpen::EmmcSmd2},
};

constexpr uint32_t kSilentRefused[] = {56, 259, 262, 263, 264, 266, 267, 268, 272, 273, 274, 277, 279, 280};

// Merge images are known by their tags instead of ID patterns.
constexpr tvbuf::OpenTagRow kOpenTags[] = {
    {259, "EMMCSMDIMG", 10, "The selected file is not eMMC SMD image file."},
    {262, "EMMCQCOM", 16, "The selected file is not Merge SMD image file."},
    {271, "QCOMMSM7X27A", 16, "The selected file is not Merge SMD image file."},
    {269, "EMMCQCOMBADA", 16, "The selected file is not SMD image file."},
};

constexpr uint64_t kIdentityEnd480 = 480 + 30;
using tvbuf::IdentityAction;
constexpr tvbuf::IdentityRow kIdentities[] = {
    {259, {IdentityAction::Compare, 1072, 1536}},
    {261, {IdentityAction::StampOrCompare, 1840, 2560}},
    {265, {IdentityAction::StampOrCompare, 1840, 2560}},
    {262, {IdentityAction::Compare, 2096, 2560}},
    {263, {IdentityAction::Compare, 7680, 7680 + 30}},
    {264, {IdentityAction::Compare, 7680, 7680 + 30}},
    {266, {IdentityAction::Compare, 480, kIdentityEnd480}},
    {267, {IdentityAction::Compare, 480, kIdentityEnd480}},
    {268, {IdentityAction::Compare, 480, kIdentityEnd480}},
    {272, {IdentityAction::Compare, 480, kIdentityEnd480}},
    {273, {IdentityAction::Compare, 480, kIdentityEnd480}},
    {274, {IdentityAction::Compare, 480, kIdentityEnd480}},
    {277, {IdentityAction::Compare, 480, kIdentityEnd480}},
    {279, {IdentityAction::Compare, 480, kIdentityEnd480}},
    {280, {IdentityAction::Compare, 480, kIdentityEnd480}},
    {269, {IdentityAction::StampWhenEmpty, 88, 616}},
    {271, {IdentityAction::Compare, 2530, 2560}},
};

// Packs 40 to 50 refuse files led by a vendor header, pack 208 wants its
// "CAVHEAD0"; header sizes are taken in 64 bits, merge images must fit the
// device, the die swap needs both dies whole, and the sums cover the whole
// buffer. An identity naming a sibling of the device's family still needs its
// sums. The silent open warns when the device check before loading refuses,
// and logs an identity of another device. No pack clears with 0x00.
constexpr tvbuf::FileOpenRow kOpenRow{
    .families = kOpenFamilies,
    .otherFamily = {OpenFilter::BinaryThenHex, OpenReader::ByEntry, HexProbeRule::Never, true},
    .dialogOpens = kDialogOpens,
    .silentRefused = kSilentRefused,
    .noVendorHeader = {40, 50},
    .cavHeaderPack = 208,
    .idPatterns = false,
    .headerTags = kOpenTags,
    .emmcHeaderUnreadable = "Merge File Open Failed.",
    .wideHeaderSizes = true,
    .imagesWithinDevice = true,
    .swapNeedsWholeDies = true,
    .sumsWholeBuffer = true,
    .identities = kIdentities,
    .identityFamilySkipsSums = false,
    .zeroFillPack = 0,
    .silentDeviceTestWarns = true,
    .silentIdentityDeviceLogs = true,
};

// ---- Image packages ---------------------------------------------------------

// Sparse and partitioned images: the trailer expanders log the sparse file
// header (not the run table); the EMMCBOOTGPT_Var loader's NONE copies send no
// progress of their own; an empty RFS entry of a GPTEXTFAT image is passed
// over. SMD images: main images known by their tag, sums over the whole
// buffer, no device limit, the model's eMMC dialogs. The NAND image merge
// (pack 208) sums up to the BufferEnd option; its dialog is template 209; a
// configuration beyond the header's 62 partitions is refused with a warning
// of its own. The two-file SMD merges read headers with their fields four
// bytes further on. TAR and PIT packages: the re-size sets only BufferEnd and the
// sums cover the whole buffer; the PIT merges place "meta-data/" entries in
// both forms, tag table entry 0 from the start, log each member's name and
// write "Merge.txt" with CR LF.
tvbuf::PackageVariant PackageRow() {
    return {
        .sparseHeaderLog = true,
        .quietVarNoneCopies = true,
        .skipEmptyRfs = true,
        .smdMainByTag = true,
        .smdSumsWholeBuffer = true,
        .smdNoDeviceLimit = true,
        .emmcForms = &TarvelWEmmcForms(),
        .nandSumsToBufferEnd = true,
        .nandMergeDialog = {209, 237, 238, 239, 240, 241, 242},
        .nandTooManyPartitions = "The Image Config File holds more than 62 partitions.",
        .mergeDialogs = &kMergeDialogs,
        .smdTwoFileHeadersMoved = true,
        .packageSumsWholeBuffer = true,
        .pitPlacesMetaData = true,
        .pitFirstTagAlways = true,
        .pitHeaderNameLog = true,
        .reportCrLf = true,
        .tarPlacesEveryMember = true,
        .openRow = &kOpenRow,
        .saveRow = &TarvelWSaveRow(),
    };
}

}  // namespace

const tvbuf::BufferModel& TarvelWBufferModel() {
    static const tvbuf::BufferModel row{
        .storage = tvbuf::kUsbStorageRules,
        .headers = HeaderRow(),
        .formats = FormatRow(),
        .sums = SumRow(),
        .package = PackageRow(),
    };
    return row;
}

const emmc_files::FormSet& TarvelWEmmcForms() {
    static const emmc_files::FormSet forms{
        {"CeMMCFileOpen", 206, "eMMC File Merge", kSmdRows},
        {"CeMMCFileOpen262", 207, "eMMC File Merge", kSmdModemRows},
        {"CeMMCFileOpen263", 208, "eMMC(TAR) File Merge", emmc_files::PlainForms().tar.rows},
        true,
    };
    return forms;
}
