/*
 * Makes the input files for merge tests and obtains the image a merge of them should give.
 * BuildMergeSet drives the rest: it makes file systems and sparse images in a scratch folder,
 * collects the finished entries under "files", then writes the PIT, the MD5 package and the TAR
 * packages from them. The MergeSet it returns carries the paths that AssembleExpected passes to a
 * Python script, whose one line of output becomes an Assembled. Contents come from fixed seeds,
 * and the outside tools that MissingMergeTool looks for must be installed first.
 */
#include "tests/buffer/merge_fixtures.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "control/buffer/ufs/ufs_header.h"
#include "tests/buffer/sparse_writer.h"
#include "tests/dialogs/md5_pit_fixtures.h"
#include "tests/support/test_env.h"

namespace tvtest {
namespace {

// Overwrites in place: as many bytes are replaced as are put in, so the length stays the same as
// long as the text ends within `bytes`.
void Text(std::string& bytes, size_t at, const std::string& text) { bytes.replace(at, text.size(), text); }

// The partitions every package set's PIT lists.
std::vector<PitPart> SetPit() {
    // Starts and lengths count 4,096-byte blocks, and the images built below must fit them:
    // SYSTEM's 0x800 blocks are 8 MiB against a default of 6,144 KiB, while VENDOR's 0x400 blocks
    // are exactly its 4,096 KiB.
    return {
        {0x50, 0x0, 0x2, 0, "PIT", "", ""},
        {0x51, 0x10, 0x10, 0, "MD5HDR", "md5.img", ""},
        {0x52, 0x40, 0x10, 1, "BOOT", "boot.img", ""},
        {0x53, 0x100, 0x800, 0, "SYSTEM", "system.img", ""},
        {0x54, 0x1000, 0x400, 0, "CACHE", "cache.img", ""},
        {0x55, 0x1800, 0x400, 0, "VENDOR", "vendor.img", ""},
        {0x56, 0x2000, 0x100, 0, "USERDATA", "userdata.img", ""},
    };
}

// Whether simg2img expands `path` (its short form, written here for the long
// one) to the partition `spec` describes.
bool SimgExpandsTo(const std::string& path, const SparseImageSpec& spec, const std::string& work) {
    // simg2img only ever sees the short form, so the first comparison below is what ties the file
    // at `path` to `spec`; the other two show that the same chunks expand as ExpandPlain says.
    SparseImageSpec shortForm = spec;
    shortForm.longForm = false;
    const std::string in = work + "/check.simg", out = work + "/check.raw";
    WriteFile(in, BuildSparse(shortForm));
    const bool same = ReadFile(path) == BuildSparse(spec) &&
                      Shell("simg2img " + Quote(in) + " " + Quote(out)) &&
                      ReadFile(out) == ExpandPlain(spec);
    // check.raw may not exist when an earlier step failed; the error_code form keeps that from
    // throwing.
    std::error_code ec;
    std::filesystem::remove(in, ec);
    std::filesystem::remove(out, ec);
    return same;
}

}  // namespace

std::string MissingMergeTool() {
    for (const char* tool : {"mkfs.ext4", "img2simg", "simg2img", "tar", "python3"})
        if (!HaveTool(tool)) return tool;
    return {};
}

std::string PitBytes(const std::vector<PitPart>& parts, size_t fileSize) {
    // A 28-byte header, then 132 bytes for each partition: seven parts make 28 + 924 = 952 bytes.
    // Fields not set below stay zero.
    std::string bytes(28 + 132 * parts.size(), '\0');
    PutU32(bytes, 0, 0x12349876);
    PutU32(bytes, 4, static_cast<uint32_t>(parts.size()));
    for (size_t i = 0; i < parts.size(); ++i) {
        const size_t at = 28 + 132 * i;
        const PitPart& p = parts[i];
        PutU32(bytes, at + 4, 2);
        PutU32(bytes, at + 8, p.id);
        PutU32(bytes, at + 16, 5);
        PutU32(bytes, at + 20, p.start);
        PutU32(bytes, at + 24, p.length);
        bytes[at + 28] = static_cast<char>(p.lun);
        // The three texts have 32 bytes each, at 36, 68 and 100 of the record; cutting at 31 keeps
        // a closing NUL and keeps a long name out of the next field.
        Text(bytes, at + 36, p.name.substr(0, 31));
        Text(bytes, at + 68, p.file.substr(0, 31));
        Text(bytes, at + 100, p.other.substr(0, 31));
    }
    // Only ever grows, so a `fileSize` below the real length cuts no record off.
    if (bytes.size() < fileSize) bytes.resize(fileSize, '\0');
    return bytes;
}

// The same size and seed give the same bytes on every run. Whole lines are added until the size is
// reached and the last one is then cut, so the content may end in the middle of a line.
std::string KnownContent(size_t bytes, uint32_t seed) {
    std::string out;
    out.reserve(bytes + 64);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t line = 0; out.size() < bytes; ++line) {
        out += "line " + std::to_string(line) + " of " + std::to_string(seed) + ": ";
        for (int i = 0; i < 48; ++i) {
            x = x * 1103515245u + 12345u;
            // Takes bits 16 to 23, because the low bits of such a generator repeat after short
            // periods.
            out.push_back(static_cast<char>(x >> 16));
        }
        out.push_back('\n');
    }
    out.resize(bytes);
    return out;
}

bool MakeExt4Image(const std::string& work, const std::string& out, uint32_t sizeKiB, const FileList& files,
                   bool sparse) {
    namespace fs = std::filesystem;
    // A sparse image needs a raw one first, which goes to the scratch folder; a raw image is made
    // straight at `out`.
    const std::string tree = work + "/tree", raw = sparse ? work + "/fs.raw" : out;
    std::error_code ec;
    // Calls share the same tree folder, so anything left in it would end up in the next file
    // system.
    fs::remove_all(tree, ec);
    fs::create_directories(tree);
    for (const auto& [name, content] : files) WriteFile(tree + "/" + name, content);
    bool ok = MakeExt4(tree, raw, std::to_string(sizeKiB) + "k");
    if (ok && sparse) ok = Shell("img2simg " + Quote(raw) + " " + Quote(out));
    fs::remove_all(tree, ec);
    if (sparse) fs::remove(raw, ec);
    return ok;
}

bool WriteLongFormSparse(const std::string& in, const std::string& out) {
    SparseImageSpec spec;
    if (!ParseSparse(ReadFile(in), spec)) return false;
    spec.longForm = true;
    // The parsed header sizes belong to the form of `in`; they are cleared so that the long form
    // is not written with them.
    spec.fileHeaderSize.reset();
    spec.chunkHeaderSize.reset();
    WriteFile(out, BuildSparse(spec));
    return true;
}

bool PackUstar(const std::string& tarPath, const std::string& folder, const std::vector<std::string>& names) {
    // With -C the names are stored relative to `folder`, so an entry is called "boot.img" or
    // "meta-data/fota.zip" without the test's path.
    std::string command = "tar --format=ustar -cf " + Quote(tarPath) + " -C " + Quote(folder);
    for (const auto& name : names) command += " " + Quote(name);
    return Shell(command);
}

std::string UfsHeaderBin(const UfsDevice& device) {
    tvbuf::UfsHeader h{};
    std::memcpy(h.Signature, "UFSHEAD", 7);
    std::memcpy(h.Version, "1.2", 3);
    h.bBootLunEn = 1;
    h.bConfigDescrLock = 0;
    h.Provisioning = 1;
    h.bRefClkFreq = 1;
    std::strncpy(h.ManufacturerName, device.maker.c_str(), sizeof h.ManufacturerName - 1);
    // Without a '(' find gives npos and the whole name is kept; "AB(C)" would give "AB".
    const std::string product = device.name.substr(0, device.name.find('('));
    std::strncpy(h.ProductName, product.c_str(), sizeof h.ProductName - 1);
    h.BlankData = static_cast<uint16_t>(0x1100 | device.blank);
    h.bLength = 0x19;
    h.bDescriptorType = 1;
    h.bInitPowerMode = 1;
    h.bInitActiveICCLevel = 0x0F;
    h.wPeriodicRTCUpdate = 0x0B;
    h.Units[0].bLUEnable = 1;
    // Unit 1 takes one allocation unit and unit 0 the rest: of 64 units, 63 and 1. `allocUnits`
    // must be at least 1, or the subtraction wraps.
    h.Units[0].dNumAllocUnits = device.allocUnits - 1u;
    h.Units[0].bLogicalBlockSize = 0x0C;
    h.Units[1].bLUEnable = 1;
    h.Units[1].dNumAllocUnits = 1;
    h.Units[1].bLogicalBlockSize = 0x0C;
    return std::string(reinterpret_cast<const char*>(&h), tvbuf::kUfsHeadBytes);
}

MergeSet BuildMergeSet(const std::string& folder, const MergeSetSpec& spec, std::string& error) {
    namespace fs = std::filesystem;
    MergeSet set;
    error.clear();
    const std::string files = folder + "/files", work = folder + "/work";
    fs::create_directories(files);
    fs::create_directories(work);
    // Returns the set as far as it was filled, so callers must go by `error` and not by empty
    // paths. The work folder is left behind in this case.
    auto fail = [&](const std::string& what) {
        error = what;
        return set;
    };

    const bool ufs = spec.type == 400;
    // Which sparse entries carry 32/16 headers.
    const bool systemLong = spec.type == 279 || spec.type == 290;
    // Type 279 has both in long form, 290 only system, 400 only vendor and 273 neither.
    const bool vendorLong = spec.type == 279 || spec.type == 400;

    const FileList system = {{"build.prop", KnownContent(3000, 1)},
                             {"app/data.bin", KnownContent(300 << 10, 2)},
                             {"etc/hosts", "127.0.0.1 localhost\n"}};
    const FileList vendor = {{"lib/blob.bin", KnownContent(200 << 10, 3)}, {"vendor.txt", "vendor\n"}};
    const FileList cache = {{"recovery/last_log", KnownContent(9000, 4)}};
    if (!MakeExt4Image(work, work + "/system.simg", spec.systemKiB, system, true) ||
        !MakeExt4Image(work, work + "/vendor.simg", 4096, vendor, true) ||
        !MakeExt4Image(work, files + "/cache.img", 2048, cache, false))
        return fail("mkfs.ext4 -d or img2simg failed");
    for (const auto& [name, longForm] : {std::pair{"system", systemLong}, std::pair{"vendor", vendorLong}}) {
        const std::string in = work + "/" + name + ".simg", out = files + "/" + name + ".img";
        if (longForm ? !WriteLongFormSparse(in, out) : !Shell("cp " + Quote(in) + " " + Quote(out)))
            return fail(std::string("could not write ") + name + ".img");
    }
    // A sparse image of several runs of data between don't-care gaps, one
    // gap at its end, written here and read back by simg2img.
    SparseImageSpec userdata;
    userdata.longForm = spec.type == 279 || spec.type == 400;
    userdata.chunks = {RawChunk(2, 4096, 31), DontCareChunk(3), FillChunk(1, 0x11223344), DontCareChunk(5),
                       RawChunk(1, 4096, 32), FillChunk(2, 0xA5A5A5A5), DontCareChunk(4)};
    WriteFile(files + "/userdata.img", BuildSparse(userdata));
    if (!SimgExpandsTo(files + "/userdata.img", userdata, work)) return fail("simg2img does not read userdata.img");
    WriteFile(files + "/boot.img", KnownContent(5000, 5));
    WriteFile(files + "/meta-data/fota.zip", KnownContent(2000, 6));
    WriteFile(files + "/meta-data/info.txt", KnownContent(700, 7));
    if (ufs) WriteFile(files + "/UFS_Header.bin", UfsHeaderBin(spec.ufs));

    const std::vector<PitPart> pit = SetPit();
    set.pit = folder + "/device.pit";
    // The UFS set's PIT is padded with zeros from 952 to 8,192 bytes; for the other types 0 means
    // no padding.
    WriteFile(set.pit, PitBytes(pit, ufs ? 8192 : 0));

    // MD5: the table (every partition included) and bytes behind it.
    const int eop = 3 + static_cast<int>(pit.size());
    const tvbuf::Md5TableBytes table = Md5TableWithEop(eop);
    WriteFile(files + "/md5.img", TableBytes(table) + KnownContent(5000, 8));
    // A UFS set gets the TAR form even when `md5AsTar` is false.
    if (spec.md5AsTar || ufs) {
        set.md5 = folder + "/md5.tar";
        if (!PackUstar(set.md5, files, {"md5.img"})) return fail("tar failed on md5.img");
    } else {
        set.md5 = folder + "/md5.img";
        WriteFile(set.md5, ReadFile(files + "/md5.img"));
    }
    // md5.img keeps the full table. The edited one exists only in `set` and in its own file, so a
    // merge that ignores the dialog's table gives a different image.
    if (spec.editedTable) {
        // One flag for each table entry, here 3 + 7 = 10, so indexes 4 and 8 lie inside.
        std::vector<int32_t> includes(static_cast<size_t>(eop), 1);
        includes[4] = 0;  // BOOT left out
        includes[8] = 0;  // VENDOR
        set.edited = Md5TableWithEop(eop, includes);
        set.editedPath = folder + "/edited_table.bin";
        WriteFile(set.editedPath, TableBytes(*set.edited));
    }

    std::vector<std::vector<std::string>> groups = {
        {"boot.img"}, {"system.img", "cache.img"}, {"vendor.img", "userdata.img"}};
    if (spec.meta) {
        groups[0].insert(groups[0].begin(), "meta-data/fota.zip");
        groups[2].push_back("meta-data/info.txt");
    }
    if (ufs) groups[1].insert(groups[1].begin(), "UFS_Header.bin");
    // Folds the last group into the one before it, which keeps the overall order of entries. With
    // `tars` 2, package 1 keeps boot.img and package 2 holds system, cache, vendor and userdata;
    // values above 3 still give three packages, and values below 1 give one.
    while (static_cast<int>(groups.size()) > std::max(1, spec.tars)) {
        auto last = groups.back();
        groups.pop_back();
        groups.back().insert(groups.back().end(), last.begin(), last.end());
    }
    for (size_t t = 0; t < groups.size(); ++t) {
        const std::string tar = folder + "/package" + std::to_string(t + 1) + ".tar";
        if (!PackUstar(tar, files, groups[t])) return fail("tar failed");
        set.tars.push_back(tar);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return set;
}

std::optional<Assembled> AssembleExpected(const MergeSet& set, int type, const std::string& device,
                                          const std::string& out, std::string& error) {
    std::string command = "python3 " + Quote(std::string(TARVEL_TEST_SOURCE_DIR) + "/tools/assemble_merge.py") +
                          " --type " + std::to_string(type) + " --pit " + Quote(set.pit) + " --md5 " +
                          Quote(set.md5) + " --device " + Quote(device) + " --out " + Quote(out);
    // Passed only for an edited table; otherwise the script gets no table beside the MD5 package.
    if (set.edited) command += " --md5-table " + Quote(set.editedPath);
    for (const auto& tar : set.tars) command += " --tar " + Quote(tar);
    // The two streams go to separate files so that messages on stderr cannot disturb the line
    // parsed below.
    const std::string said = out + ".said", complaint = out + ".err";
    const bool ok = std::system((command + " >" + Quote(said) + " 2>" + Quote(complaint)).c_str()) == 0;
    // Filled on success too if the script wrote to stderr, so the returned optional is what tells
    // success from failure.
    error = ReadFile(complaint);
    std::string line = ReadFile(said);
    std::error_code ec;
    std::filesystem::remove(said, ec);
    std::filesystem::remove(complaint, ec);
    unsigned long long size = 0, placed = 0;
    char checksum[8] = {}, crc[8] = {};
    if (!ok) return std::nullopt;
    // %4s stores at most four characters and a NUL, which fits the 8-byte arrays. A longer
    // checksum leaves characters where " crc" must match, so fewer than four values are read and
    // the output is refused.
    if (std::sscanf(line.c_str(), "size %llu placed %llu checksum %4s crc %4s", &size, &placed, checksum, crc) != 4) {
        error = "unexpected output: " + line;
        return std::nullopt;
    }
    return Assembled{size, placed, checksum, crc};
}

}  // namespace tvtest
