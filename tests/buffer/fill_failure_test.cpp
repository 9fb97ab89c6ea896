// Fills and rewrites of the buffer whose writes fail from an offset on: the
// operation answers FALSE, one line names the offset, the system's text of
// the error and what the buffer holds, no line of success follows, and the
// buffer holds the new bytes below the offset and its former bytes from there
// (the image opens re-size it first: its former bytes are those it holds then).
// The writes fail by the test seam, or, for the rows of EFBIG, by the
// system's own limit on file sizes, as a real write fails.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/base/config_options.h"
#include "control/buffer/files/file_open.h"
#include "control/buffer/files/load_checks.h"
#include "control/buffer/formats/binary_files.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/buffer/images/movinand_files.h"
#include "control/buffer/images/nand_image.h"
#include "control/buffer/images/smd_images.h"
#include "control/buffer/images/sparse_image.h"
#include "control/buffer/merges/smd_merges.h"
#include "control/buffer/merges/wifi_files.h"
#include "control/buffer/storage/buffer_tools.h"
#include "control/buffer/ufs/ufs_merge.h"
#include "control/buffer/ufs/ufs_partition_table.h"
#include "models/tarvel_n/tarvel_n_values.h"
#include "models/tarvel_p/tvp_buffer_model.h"
#include "models/tarvel_w/tvw_buffer_model.h"
#include "models/tarvel_z/tvz_buffer_model.h"
#include "tests/buffer/merge_fixtures.h"
#include "tests/buffer/merge_test_support.h"
#include "tests/buffer/smd_merge_fixtures.h"
#include "tests/buffer/sparse_writer.h"
#include "tests/buffer/tar_test_support.h"
#include "tests/support/buffer_write_fault.h"
#include "tests/support/one_file_desktop.h"

using namespace tvbuf;
using namespace tvtest::merges;

namespace {

constexpr uint64_t W = kWindowSize;
constexpr uint64_t kToolSize = 4 * W + 100;

using WriteFault = tvtest::BufferWriteFault;

std::string FailureLine(const char* what, uint64_t at, int error) {
    return Request(4, tvtest::WriteFailedText(what, at, error));
}

// Bytes that differ from their neighbours and from every fill byte used here.
Bytes Former(uint64_t n) {
    Bytes b(n, '\0');
    for (uint64_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 7 + (i >> 8) + 0x21);
    return b;
}

// Every whole unit of `half` * 2 bits with its halves exchanged.
Bytes Swapped(Bytes b, unsigned half) {
    if (half == 4) {
        for (char& c : b) c = static_cast<char>((static_cast<uint8_t>(c) << 4) | (static_cast<uint8_t>(c) >> 4));
        return b;
    }
    const size_t unit = half / 4, part = unit / 2;
    for (size_t at = 0; at + unit <= b.size(); at += unit) {
        const Bytes low = b.substr(at, part);
        b.replace(at, part, b.substr(at + part, part));
        b.replace(at + part, part, low);
    }
    return b;
}

class FillFailureTest : public MergeBufferTest {
public:
    using MergeBufferTest::buf;
    using MergeBufferTest::env;
    using MergeBufferTest::MakeBefore;
    using MergeBufferTest::run;
    using MergeBufferTest::UseDevice;
    using MergeBufferTest::Written;

protected:
    void TearDown() override {
        MergeBufferTest::TearDown();
        platform::SetDesktop(nullptr);
    }

public:
    // A buffer of `size` bytes holding Former; the device `r` selected.
    void Hold(uint64_t size, const TVKDeviceRecord& r, std::vector<ManufacturerRecord> makers = {}) {
        ASSERT_NO_FATAL_FAILURE(Make(size));
        const Bytes former = Former(size);
        ASSERT_TRUE(buf.WriteData(0, former.data(), former.size()));
        UseDevice(r, std::move(makers));
        bufferEnd = size - 1;
    }
    void Summed() {
        buf.SetBufferChecksum(0x1234);
        buf.SetBufferCRC(0x5678);
    }

    // ---- the callers ---------------------------------------------------------------

    BOOL SmdMerge() {
        platform::SetModalHook([this](const std::string&) -> std::optional<int> {
            auto* form = emmc_files::Shown<emmc_files::SmdFiles>();
            if (!form || paths.size() != 2) return IDCANCEL;
            form->MainFilePath = paths[0];
            form->CacheFilePath = paths[1];
            return IDOK;
        });
        ImageCommandContext image{buf, 0, bufferEnd, &run, 0xEE};
        MergeContext ctx{image, "Select Equipment : Tarvel K \r\n", host.hwnd()};
        std::string reported;
        return MergeUnifiedCscSmd(ctx, reported);
    }
    BOOL NandMerge() {
        platform::SetModalHook([this](const std::string& name) -> std::optional<int> {
            wifi_files::WifiFiles* form = wifi_files::ShownWifiFiles();
            if (name != "CWIFIFileOpenDlg" || !form) return IDCANCEL;
            form->ConfigFilePath = paths[0];
            form->ImageFilePath = paths[1];
            return IDOK;
        });
        ImageCommandContext image{buf, 0, bufferEnd, &run, 0xEE};
        MergeContext ctx{image, "Select Equipment : Tarvel K \r\n", nullptr};
        std::string reported;
        return MergeNandImage(ctx, reported);
    }
    BOOL MoviNandOpen() {
        platform::SetModalHook([this](const std::string& name) -> std::optional<int> {
            movinand_files::MoviNandFiles* form = movinand_files::ShownMoviNandFiles();
            if (name != "CmoviNANDFileSelectDlg" || !form) return IDCANCEL;
            form->SetPaths(paths);
            return IDOK;
        });
        ConfigOptions options;
        options.ClearFileLoad = TRUE;
        options.OverSizeFileLoad = TRUE;
        options.DefaultData = 0xEE;
        MoviNandContext ctx{buf, options, 0, &run};
        std::string path;
        return OpenMoviNandImages(ctx, path);
    }
    BOOL SilentOpen(OpenKind kind, uint64_t bufferOffset) {
        ConfigOptions options;
        options.ClearFileLoad = TRUE;
        options.DefaultData = 0xEE;
        options.BufferOffset = bufferOffset;
        options.BufferEnd = bufferEnd;
        FileOpenRequest request;
        request.device = 0;
        request.reporting = LoadReporting::Silent;
        request.path = paths[0];
        request.kind = kind;
        return RunFileOpen(buf, options, request, &run).ok;
    }
    BOOL HeaderFromHexText() {
        LoadCheckInput in;
        in.device = 0;
        in.path = env.Path("image.hex");
        in.binaryLoad = false;
        in.defaultData = 0xEE;
        return CheckAfterLoading(buf, in, &run);
    }
    BOOL UfsImport(uint64_t partitionBytes) {
        UfsHeader block;
        ResetUfsHeader(block);
        block.Entries[0] = {8, 0, 0, static_cast<int32_t>(partitionBytes / 512)};
        block.Partitions = 1;
        block.BlankData = 0xEE;
        return ImportUfsPartitionFile(buf, block, 0, paths[0], &run) == UfsImportResult::kDone;
    }
    BOOL UfsMerge() {
        binary_merge::PathList rows{};
        for (size_t i = 0; i < paths.size(); ++i) rows[i] = paths[i];
        AnswerMergeFiles(rows, Md5TableBytes{});
        ImageCommandContext image{buf, 0, bufferEnd, &run, 0xEE};
        MergeContext ctx{image, "Select Equipment : Tarvel K \r\n", host.hwnd()};
        std::string reported;
        return MergePitUfs(ctx, reported);
    }
    BOOL Ext4Open() {
        platform::SetDesktop(&desktop);
        ImageCommandContext ctx{buf, 0, bufferEnd, &run, 0xEE};
        std::string path;
        return OpenExt4CompressedImage(ctx, path);
    }

    std::vector<std::string> paths;
    tvtest::OneFileDesktop desktop;
};

struct Row {
    const char* name;
    int error;  // EFBIG: the system's file size limit at the offset, not the seam
    // The buffer, its device and the files before the operation; the offset
    // from which writes fail, given the buffer's size.
    std::function<void(FillFailureTest&)> setUp;
    std::function<uint64_t(uint64_t size)> faultAt;
    std::function<int32_t(FillFailureTest&)> run;
    // The whole buffer as the operation makes it from `former` when every
    // write goes; none: not known (random bytes).
    std::function<std::optional<Bytes>(const Bytes& former)> made;
    const char* what = "Buffer fill";
    Lines after = {};  // the requests after the failure line
    // Where the write failed, when not at the fault (past the limit, whole
    // pages zeroed inside the file's size): the line's offset, where the new
    // bytes end.
    std::optional<uint64_t> lineAt = {};
    // The size the operation gives the buffer before it fills (0: it keeps
    // its size). The set-up holds a longer buffer, so that the former bytes
    // are its first ones.
    uint64_t resized = 0;
};

TVKDeviceRecord Device(int algorithm, uint64_t bytes, uint8_t family = 0) {
    TVKDeviceRecord r = MergeDevice("FILL-DEVICE", algorithm, static_cast<int64_t>(bytes));
    r.ChecksumEnd = static_cast<int64_t>(bytes) - 1;
    r.FileFamily = family;
    return r;
}

void Tools(FillFailureTest& t) { t.Hold(kToolSize, Device(0, kToolSize)); }
std::function<uint64_t(uint64_t)> At(uint64_t offset) {
    return [offset](uint64_t) { return offset; };
}
std::function<std::optional<Bytes>(const Bytes&)> All(uint8_t value) {
    return [value](const Bytes& former) { return Bytes(former.size(), static_cast<char>(value)); };
}
std::function<std::optional<Bytes>(const Bytes&)> Swap(unsigned half) {
    return [half](const Bytes& former) { return Swapped(former, half); };
}

// A UFS package set: the PIT, the MD5 package and one package holding the
// UFS header, a "meta-data/" entry that the sizing pass counts and nothing
// places, and a boot image. The merge makes the buffer kUfsSize bytes; its
// placing writes [kUfsPitAt, kUfsPlacedEnd) (the boot image at 0x52000, the
// end block at 0x54000), the fill with the header's blank byte the rest.
constexpr uint64_t kUfsPitAt = 0x4E800;
constexpr uint64_t kUfsPlacedEnd = 0x54200;
constexpr uint64_t kUfsSize = 0x55200;

void UfsPackages(FillFailureTest& t) {
    const tvtest::UfsDevice ufs;
    TVKDeviceRecord r = Device(400, uint64_t{1} << 28);
    std::strncpy(r.Name, ufs.name.c_str(), sizeof r.Name - 1);
    r.MemoryManufacturer = 0;
    r.ManagedCapacity = ufs.allocUnits;
    ManufacturerRecord maker{};
    std::strncpy(maker.Name, ufs.maker.c_str(), sizeof maker.Name - 1);
    t.Hold(kUfsSize + W, r, {maker});
    const std::vector<tvtest::PitPart> pit = {
        {1, 1, 2, 0, "PIT", "", ""}, {2, 8, 2, 0, "MD5", "md5.img", ""}, {3, 0x10, 4, 1, "BOOT", "boot.img", ""}};
    t.paths = {t.Written("u.pit", tvtest::PitBytes(pit, 8192)),
               t.Written("md5.tar", tvtest::TarEntryBytes("md5.img", Former(4096)) + tvtest::TarEndBlocks()),
               t.Written("one.tar", tvtest::TarEntryBytes("meta-data/fota.zip", Bytes(700, 'z')) +
                                        tvtest::TarEntryBytes("UFS_Header.bin", tvtest::UfsHeaderBin(ufs)) +
                                        tvtest::TarEntryBytes("boot.img", Bytes(5000, '\x42')) +
                                        tvtest::TarEndBlocks())};
}

// A long-form sparse image of five data blocks in two runs: the open makes
// the buffer kExt4Size bytes (8 more for its don't-care chunk), writes the
// data and its extent map padded to 512 bytes, [0, kExt4Written), and clears
// the rest.
constexpr uint64_t kExt4Written = 5 * 4096 + 512;
constexpr uint64_t kExt4Size = 5 * 4096 + 8 + kExt4CompressedExtra;

void Ext4Image(FillFailureTest& t) {
    t.Hold(kExt4Size + W, Device(289, 1 << 24));
    tvtest::SparseImageSpec spec;
    spec.longForm = true;
    spec.chunks = {tvtest::RawChunk(3, 4096, 1), tvtest::DontCareChunk(2), tvtest::RawChunk(2, 4096, 2)};
    t.desktop.path = t.Written("fs.ext4c", tvtest::BuildSparse(spec));
    const SparseBufferLayout layout = GetSparseBufferLayout32(t.desktop.path, 0);
    ASSERT_EQ(layout.writtenBytes, kExt4Written);
    ASSERT_EQ(layout.bufferBytes + kExt4CompressedExtra, kExt4Size);
}

// A binary file of 0x3000 bytes, opened at 0x1000 of a buffer of 4 windows.
void SmallBinary(FillFailureTest& t) {
    t.Hold(4 * W, Device(0, 4 * W, 2));
    t.paths = {t.Written("image.bin", Bytes(0x3000, '\x42'))};
}
int32_t OpenAt0x1000(FillFailureTest& t) { return t.SilentOpen(OpenKind::Binary, 0x1000); }

// A binary file of `fileBytes` at the start of a buffer twice its size on
// the model's row, the clearing on: the clearing leaves out the file's range.
std::function<void(FillFailureTest&)> ModelOpen(const tvbuf::BufferModel& (*model)(), uint64_t fileBytes) {
    return [model, fileBytes](FillFailureTest& t) {
        t.buf.SetModel(model());
        t.Hold(2 * fileBytes, Device(0, 2 * fileBytes));
        t.paths = {t.Written("image.bin", Bytes(fileBytes, '\x42'))};
    };
}
const tvbuf::BufferModel& KModel() { return TarvelKValues().traits.buffer; }
const tvbuf::BufferModel& NModel() { return TarvelNValues().traits.buffer; }
int32_t OpenAtStart(FillFailureTest& t) { return t.SilentOpen(OpenKind::Binary, 0); }
constexpr uint64_t MiB = 1 << 20, KiB = 1 << 10;

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"whole fill", ENOSPC, Tools, At(2 * W + 1234),
         [](FillFailureTest& t) { return FillBuffer(t.buf, 0x5A, &t.run); }, All(0x5A)},
        {"whole fill with zeros", EIO, Tools, At(3 * W + 17),
         [](FillFailureTest& t) { return FillBuffer(t.buf, 0x00, &t.run); }, All(0x00)},
        {"whole fill, the file size limit", EFBIG, Tools, At(2 * W + 1234),
         [](FillFailureTest& t) { return FillBuffer(t.buf, 0x5A, &t.run); }, All(0x5A)},
        // The whole pages are zeroed by the file system, which the limit does
        // not bound; the part page at the end is written, and fails.
        {"whole fill with zeros, the file size limit", EFBIG, Tools, At(W + 17),
         [](FillFailureTest& t) { return FillBuffer(t.buf, 0x00, &t.run); }, All(0x00), "Buffer fill", {}, 4 * W},
        // A write behind the range left out failed: that range is filled too.
        {"fill around a kept range", ENOSPC, Tools, At(3 * W),
         [](FillFailureTest& t) { return FillBufferAround(t.buf, 0x77, W, W + 500, nullptr, &t.run); }, All(0x77)},
        {"random fill", EIO, Tools, At(W + 3), [](FillFailureTest& t) { return FillRandom(t.buf, &t.run); },
         [](const Bytes&) { return std::optional<Bytes>(); }},
        {"range fill", ENOSPC, Tools, At(2 * W + 7),
         [](FillFailureTest& t) { return FillRange(t.buf, 100, 3 * W, 0x33, &t.run); },
         [](const Bytes& former) {
             Bytes b = former;
             b.replace(100, 3 * W - 99, Bytes(3 * W - 99, '\x33'));
             return std::optional<Bytes>(b);
         }},
        {"range fill of a 32-bit value", EIO, Tools, At(W + 10),
         [](FillFailureTest& t) { return FillRangeDword(t.buf, 100, 3 * W, 0x11223344); },
         [](const Bytes& former) {
             Bytes b = former;
             for (uint64_t at = 100; at <= 3 * W;) {
                 const uint64_t n = std::min(W - at % W, 3 * W - at + 1);
                 FillDwords(reinterpret_cast<uint8_t*>(b.data() + at), 0x11223344, n);
                 at += n;
             }
             return std::optional<Bytes>(b);
         }},
        {"nibble swap", ENOSPC, Tools, At(W + 1), [](FillFailureTest& t) { return SwapNibbles(t.buf, &t.run); },
         Swap(4), "Buffer swap"},
        {"byte swap", EIO, Tools, At(2 * W + 1), [](FillFailureTest& t) { return SwapBytes(t.buf, &t.run); },
         Swap(8), "Buffer swap"},
        {"word swap", ENOSPC, Tools, At(3 * W + 2), [](FillFailureTest& t) { return SwapWords(t.buf, &t.run); },
         Swap(16), "Buffer swap"},
        {"dword swap", EIO, Tools, At(4 * W + 5), [](FillFailureTest& t) { return SwapDwords(t.buf, &t.run); },
         Swap(32), "Buffer swap"},
        // A merge that clears first: its earlier image stays beyond the
        // offset; no identity is left behind.
        {"merge that clears first", ENOSPC,
         [](FillFailureTest& t) {
             ASSERT_NO_FATAL_FAILURE(t.MakeBefore());
             t.UseDevice(MergeDevice("KLMBG4GEND-B031", 268, int64_t{1} << 24));
             t.paths = tvtest::WriteSmdMergeFiles(tvtest::SmdMergeSpecFor(268), t.env.Path("set"));
             ASSERT_TRUE(t.SmdMerge());
         },
         [](uint64_t size) { return size / 2 + 3; }, [](FillFailureTest& t) { return t.SmdMerge(); },
         [](const Bytes& former) {
             Bytes b(former.size(), '\xEE');
             b.replace(480, kImageIdentitySize, Bytes(kImageIdentitySize, '\0'));
             return std::optional<Bytes>(b);
         }},
        {"NAND image", EIO,
         [](FillFailureTest& t) {
             t.Hold(8192, Device(119, 1 << 20));
             t.paths = {t.Written("image.conf", "nand:page_size:0x800\n"), t.Written("data.bin", Former(3000))};
         },
         At(5000), [](FillFailureTest& t) { return t.NandMerge(); }, All(0xEE)},
        {"moviNAND image, cleared first", ENOSPC,
         [](FillFailureTest& t) {
             t.Hold(3 * W, Device(0, 3 * W));
             t.paths = {t.Written("merged.bin", Bytes(5000, '\x42'))};
         },
         At(W + 9), [](FillFailureTest& t) { return t.MoviNandOpen(); }, All(0xEE)},
        {"header from hex text", EIO,
         [](FillFailureTest& t) {
             t.Hold(3 * W, Device(0, 3 * W));
             VendorHeaderFields f{};
             SetFieldText(f, VendorField::Memory, "FILL-DEVICE");
             const auto header = EncodeVendorHeader(f);
             ASSERT_TRUE(t.buf.WriteData(0, header.data(), header.size()));
         },
         At(2 * W + 1), [](FillFailureTest& t) { return t.HeaderFromHexText(); }, All(0xEE), "Buffer fill",
         {Warning("The header information must open with the binary file.")}},
        {"binary file open, cleared first", ENOSPC,
         SmallBinary,
         At(2 * W + 5), OpenAt0x1000, All(0xEE)},
        {"binary file open, cleared first, the file size limit", EFBIG,
         SmallBinary,
         At(2 * W + 5), OpenAt0x1000, All(0xEE)},
        // The clearing leaves out the file's range [0x1000, 0x4000) and fails
        // behind it; it clears that range then, which fails in its middle:
        // the one line names that offset.
        {"binary file open, writes failing in the file's range", EIO,
         SmallBinary,
         At(0x2000), OpenAt0x1000, All(0xEE)},
        // Failing below the file's range, the clearing leaves that range as
        // it is: its line tells of former bytes from the offset on.
        {"binary file open, writes failing below the file's range", ENOSPC,
         SmallBinary,
         At(0x800), OpenAt0x1000, All(0xEE)},
        {"binary file open, the file size limit in the file's range", EFBIG,
         SmallBinary,
         At(0x2000), OpenAt0x1000, All(0xEE)},
        // Each model's open with the file's range at the start: a full disk,
        // where nothing can be written, or the limit in the middle of the
        // file's range.
        {"binary file open on Tarvel-K, a full disk", ENOSPC, ModelOpen(KModel, MiB), At(0), OpenAtStart,
         All(0xEE)},
        {"binary file open on Tarvel-N, the file size limit in the file's range", EFBIG, ModelOpen(NModel, MiB),
         At(MiB / 2 + 3), OpenAtStart, All(0xEE)},
        {"binary file open on Tarvel-W, a full disk", ENOSPC, ModelOpen(TarvelWBufferModel, 256 * KiB), At(0),
         OpenAtStart, All(0xEE)},
        {"binary file open on Tarvel-Z, the file size limit in the file's range", EFBIG,
         ModelOpen(TarvelZBufferModel, 256 * KiB), At(128 * KiB + 3), OpenAtStart, All(0xEE)},
        // Its sums of the bytes left go to the window too.
        {"binary file open on Tarvel-P, a full disk", ENOSPC, ModelOpen(TarvelPBufferModel, 256 * KiB), At(0),
         OpenAtStart, All(0xEE), "Buffer fill",
         {Request(4, "Checksum : 0000 : 0x0 ~ 0x7FFFF"), Request(4, "CRC New : 2C99 : 0x0 ~ 0x7FFFF")}},
        {"hex file open, cleared first", EIO,
         [](FillFailureTest& t) {
             t.Hold(4 * W, Device(0, 4 * W, 3));
             t.paths = {t.Written("image.hex", ":0400000001020304F2\n:00000001FF\n")};
         },
         At(W + 77), [](FillFailureTest& t) { return t.SilentOpen(OpenKind::HexText, 0); }, All(0xEE)},
        {"UFS partition import, the last byte blank", ENOSPC,
         [](FillFailureTest& t) {
             t.Hold(W, Device(0, W));
             t.paths = {t.Written("part.bin", Bytes(1023, '\x42'))};
         },
         At(8 * 512 + 1023), [](FillFailureTest& t) { return t.UfsImport(1024) ? 1 : 0; },
         [](const Bytes& former) {
             Bytes b = former;
             b.replace(8 * 512, 1024, Bytes(1023, '\x42') + '\xEE');
             return std::optional<Bytes>(b);
         }},
        {"UFS partition import, a blank range", EIO,
         [](FillFailureTest& t) {
             t.Hold(W, Device(0, W));
             t.paths = {t.Written("part.bin", Bytes(1000, '\x42'))};
         },
         At(8 * 512 + 1500), [](FillFailureTest& t) { return t.UfsImport(4096) ? 1 : 0; },
         [](const Bytes& former) {
             Bytes b = former;
             b.replace(8 * 512, 4096, Bytes(1000, '\x42') + Bytes(3096, '\xEE'));
             return std::optional<Bytes>(b);
         }},
        {"file range with its rest blank", ENOSPC,
         [](FillFailureTest& t) {
             t.Hold(W, Device(0, W));
             t.paths = {t.Written("part.bin", Bytes(600, '\x42'))};
         },
         At(0x100 + 700),
         [](FillFailureTest& t) { return LoadFileRange(t.buf, t.paths[0], 0, 0x100, 1000, TRUE, &t.run); },
         [](const Bytes& former) {
             Bytes b = former;
             b.replace(0x100 + 600, 400, Bytes(400, '\xFF'));  // the file's bytes go in after the fill
             return std::optional<Bytes>(b);
         }},
        {"file range with its last byte blank", EIO,
         [](FillFailureTest& t) {
             t.Hold(W, Device(0, W));
             t.paths = {t.Written("part.bin", Bytes(999, '\x42'))};
         },
         At(0x100 + 999),
         [](FillFailureTest& t) { return LoadFileRange(t.buf, t.paths[0], 0, 0x100, 1000, TRUE, &t.run); },
         [](const Bytes& former) {
             Bytes b = former;
             b[0x100 + 999] = '\xFF';
             return std::optional<Bytes>(b);
         }},
        // The UFS merge fills around the range its placing writes; when the
        // fill fails it blanks that range too and ends, with no sums.
        {"UFS merge, writes failing behind the placed image", ENOSPC, UfsPackages, At(kUfsPlacedEnd + 0x123),
         [](FillFailureTest& t) { return t.UfsMerge(); }, All(0xA5), "Buffer fill", {}, {}, kUfsSize},
        {"UFS merge, writes failing in the placed range", EIO, UfsPackages, At(kUfsPitAt + 0x1001),
         [](FillFailureTest& t) { return t.UfsMerge(); }, All(0xA5), "Buffer fill", {}, {}, kUfsSize},
        // The EXT4 open clears around the bytes the expansion writes; when
        // the clearing fails it clears those too and ends.
        {"EXT4 image open, writes failing behind the image", EIO, Ext4Image, At(kExt4Written + 7),
         [](FillFailureTest& t) { return t.Ext4Open(); }, All(0x00), "Buffer fill", {}, {}, kExt4Size},
        {"EXT4 image open, writes failing in the image's range", ENOSPC, Ext4Image, At(5001),
         [](FillFailureTest& t) { return t.Ext4Open(); }, All(0x00), "Buffer fill", {}, {}, kExt4Size},
    };
    return rows;
}

class FillFailureRows : public FillFailureTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(FillFailureRows, AnswersFalseWithOneLineAndKeepsTheFormerBytesFromTheOffset) {
    const Row& row = Rows()[GetParam()];
    ASSERT_NO_FATAL_FAILURE(row.setUp(*this));
    Summed();
    Bytes former = Contents();
    if (row.resized) {
        ASSERT_LT(row.resized, former.size());
        former.resize(row.resized);
    }
    const uint64_t fault = row.faultAt(former.size());
    host.clear();
    int32_t answer = 0;
    if (row.error == EFBIG) {
        tvtest::FileSizeLimit limit(fault);
        answer = row.run(*this);
    } else {
        WriteFault seam(fault, row.error);
        answer = row.run(*this);
    }
    const uint64_t at = row.lineAt.value_or(fault);
    EXPECT_EQ(answer, 0);
    EXPECT_TRUE(Running(&run));

    // The failure line, nothing but the row's own lines after it.
    Lines lines;
    for (const auto& m : host.messages())
        if (m.msg == UM_MESSAGE_REQUEST && m.wParam <= MK_LOG) lines.push_back(tvtest::RecordingHost::Format(m));
    const std::string failure = FailureLine(row.what, at, row.error);
    size_t where = 0;
    while (where < lines.size() && lines[where].find(" failed: the buffer could not be written at ") == std::string::npos)
        ++where;
    ASSERT_LT(where, lines.size()) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[where], failure);
    EXPECT_EQ(Lines(lines.begin() + static_cast<long>(where) + 1, lines.end()), row.after);

    // The new bytes below the offset, the former ones from there.
    const Bytes now = Contents();
    ASSERT_EQ(now.size(), former.size());
    EXPECT_TRUE(now.substr(at) == former.substr(at)) << "the former bytes changed from the offset on";
    if (const std::optional<Bytes> made = row.made(former)) {
        const Bytes below = now.substr(0, at);
        if (below != made->substr(0, at)) {
            size_t i = 0;
            while (below[i] == (*made)[i]) ++i;
            ADD_FAILURE() << "first byte below the offset that is not new: 0x" << std::hex << i;
        }
    }
    // No sum stays current over bytes that changed.
    EXPECT_NE(buf.BufferChecksum(), 0x1234);
    EXPECT_NE(buf.BufferCRC(), 0x5678);
}

INSTANTIATE_TEST_SUITE_P(Callers, FillFailureRows, ::testing::Range<size_t>(0, Rows().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name = Rows()[info.param].name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
