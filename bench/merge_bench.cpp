// The PIT, MD5 and TAR merges over a package set against a baseline timed by
// turns with them: GNU tar extracting the same packages and simg2img
// expanding their sparse entries, both run as child processes writing into
// the same folder (the same disk) as the buffer file. Before every pass,
// untimed, the last outputs are removed and dirty data written back (sync).
// Two cases:
// - reused: the buffer file cut to 1 MiB, the baseline's folder emptied;
//   each pass takes again the memory the last one has just freed;
// - fresh: a new buffer file of 1 MiB, and for both sides the memory of the
//   last outputs left idle before the pass (tvbench::kFresh), the figure a
//   first merge into a new buffer meets.
//
// The package set: a PIT, an MD5 package (TAR) and three TAR packages: a raw
// boot image and a sparse system partition, a sparse vendor partition, a
// sparse product partition (the UFS merge's packages also carry
// "UFS_Header.bin"). The partitions are ext4 file systems made by mkfs.ext4 -d
// from trees of random files filling half of each, turned sparse by img2simg.
// TARVEL_MERGE_MB sets the MiB of partition data in the packages (default 64;
// 1024 for the package set of about 1 GiB). mkfs.ext4, img2simg, simg2img and
// tar must be installed.
//
// Counters (see tvbench::CompareByTurns): "ms" the merge, "base_ms" the
// baseline, "ratio" the merge's rate over the baseline's from the medians (at
// least 1 when the merge is as fast); "packages_MiB" the size of the package
// files. The UFS merge (400) is timed by turns against the eMMC merge (273)
// of the same packages too: "emmc_ms" that merge, "x_emmc" the UFS merge's
// time over its (below 1 when the UFS merge is faster), with the range of the
// per-pass ratios in "x_emmc_min" and "x_emmc_max".
//
//   TARVEL_MERGE_MB=1024 TARVEL_BENCH_PASSES=3 tarvel_bench --benchmark_filter=Merge
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "control/buffer/merges/pit_merges.h"
#include "control/buffer/ufs/ufs_header.h"
#include "control/buffer/ufs/ufs_merge.h"
#include "control/buffer/merges/binary_merge.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/desktop.h"

namespace {

using tvbench::kChunk;

std::string Quote(const std::string& s) { return "'" + s + "'"; }

void Put32(std::string& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

struct Partition {
    const char* name;  // image file name in its package
    uint64_t dataMiB;  // random file bytes inside it (sparse) or its size (raw)
    bool sparse;
    uint32_t startBlock;  // PIT S
    uint32_t blocks = 0;  // PIT L, set when made
};

// One package set, made once per process.
struct MergeSetup {
    tvbench::ScratchFolder folder{"tarvel-merge-bench"};
    std::string files, pit, md5;
    std::vector<std::string> tars;
    std::vector<std::string> sparseImages;  // names of the sparse entries
    uint64_t packageBytes = 0;
    std::unique_ptr<CMemoryMapFile> buffer;
    CTVKLibrary library{TarvelKValues()};
    uint16_t allocUnits = 0;
    std::string error;

    MergeSetup() {
        files = folder.path + "/files";
        std::filesystem::create_directories(files);
        const uint64_t mib = std::max<uint64_t>(8, tvbench::MiBFromEnv("TARVEL_MERGE_MB", 64) >> 20);
        std::vector<Partition> parts = {{"boot.img", std::max<uint64_t>(1, mib / 10), false, 0x100},
                                        {"system.img", mib / 2, true, 0},
                                        {"vendor.img", mib / 4, true, 0},
                                        {"product.img", mib - mib / 2 - mib / 4 - std::max<uint64_t>(1, mib / 10),
                                         true, 0}};
        std::mt19937_64 gen(7);
        std::unique_ptr<uint8_t[]> block(new uint8_t[kChunk]);
        auto randomFile = [&](const std::string& path, uint64_t bytes) {
            FILE* out = std::fopen(path.c_str(), "wb");
            if (!out) std::abort();
            for (uint64_t at = 0; at < bytes; at += kChunk) {
                for (uint64_t i = 0; i < kChunk; i += 8) *reinterpret_cast<uint64_t*>(block.get() + i) = gen();
                std::fwrite(block.get(), 1, std::min<uint64_t>(kChunk, bytes - at), out);
            }
            std::fclose(out);
        };
        uint32_t next = 0;
        for (Partition& p : parts) {
            const std::string image = files + "/" + p.name;
            if (!p.sparse) {
                randomFile(image, p.dataMiB << 20);
                p.blocks = static_cast<uint32_t>((p.dataMiB << 20) / 4096);
                next = p.startBlock + p.blocks;
                continue;
            }
            const std::string tree = folder.path + "/tree", raw = folder.path + "/fs.raw";
            std::filesystem::create_directories(tree);
            for (uint64_t f = 0; f < std::max<uint64_t>(1, p.dataMiB / 4); ++f)
                randomFile(tree + "/file" + std::to_string(f), 4 * kChunk);
            const uint64_t fsMiB = 2 * std::max<uint64_t>(4, p.dataMiB) + 16;
            const bool made = tvbench::Shell("mkfs.ext4 -q -F -b 4096 -d " + Quote(tree) + " " + Quote(raw) + " " +
                                             std::to_string(fsMiB) + "M") &&
                              tvbench::Shell("img2simg " + Quote(raw) + " " + Quote(image));
            std::error_code ec;
            std::filesystem::remove_all(tree, ec);
            std::filesystem::remove(raw, ec);
            if (!made) {
                error = "mkfs.ext4 -d or img2simg failed (e2fsprogs, android-sdk-libsparse-utils)";
                return;
            }
            p.startBlock = next;
            p.blocks = static_cast<uint32_t>(fsMiB * 256);
            next += p.blocks;
            sparseImages.push_back(p.name);
        }
        allocUnits = static_cast<uint16_t>(next / 1024 + 64);

        // PIT: the PIT itself, the MD5 data, then the partitions.
        std::string bytes(8192, '\0');
        auto entry = [&](size_t i, uint32_t start, uint32_t length, const std::string& n, const std::string& m) {
            const size_t at = 28 + 132 * i;
            Put32(bytes, at + 8, static_cast<uint32_t>(i + 1));
            Put32(bytes, at + 20, start);
            Put32(bytes, at + 24, length);
            std::memcpy(bytes.data() + at + 36, n.data(), n.size());
            std::memcpy(bytes.data() + at + 68, m.data(), m.size());
        };
        entry(0, 0, 2, "PIT", "");
        entry(1, 0x10, 0x100, "MD5HDR", "md5.img");
        for (size_t i = 0; i < parts.size(); ++i)
            entry(i + 2, parts[i].startBlock, parts[i].blocks, parts[i].name, parts[i].name);
        Put32(bytes, 0, 0x12349876);
        Put32(bytes, 4, static_cast<uint32_t>(parts.size() + 2));
        pit = folder.path + "/device.pit";
        WriteBytes(pit, bytes);

        std::string table(8192, '\0');
        const char* names[] = {"MBR", "GPT", "PIT", "BOOT", "SYSTEM", "VENDOR", "PRODUCT", "EOP"};
        for (size_t k = 0; k < 8; ++k) {
            std::memcpy(table.data() + 8 + 48 * k, names[k], std::strlen(names[k]));
            Put32(table, 8 + 48 * k + 44, k == 7 ? 0 : 1);
        }
        WriteBytes(files + "/md5.img", table + std::string(65536, '\x5A'));
        md5 = folder.path + "/md5.tar";

        tvbuf::UfsHeader h{};
        std::memcpy(h.Signature, "UFSHEAD", 7);
        std::memcpy(h.Version, "1.2", 3);
        h.bBootLunEn = 1;
        h.BlankData = 0xFF;
        std::strncpy(h.ManufacturerName, "SAMSUNG", sizeof h.ManufacturerName - 1);
        std::strncpy(h.ProductName, "BENCHUFS", sizeof h.ProductName - 1);
        h.Units[0].bLUEnable = 1;
        h.Units[0].dNumAllocUnits = allocUnits;
        WriteBytes(files + "/UFS_Header.bin", std::string(reinterpret_cast<const char*>(&h), tvbuf::kUfsHeadBytes));

        const std::vector<std::vector<std::string>> groups = {
            {"UFS_Header.bin", "boot.img", "system.img"}, {"vendor.img"}, {"product.img"}};
        bool packed = tvbench::Shell("tar --format=ustar -cf " + Quote(md5) + " -C " + Quote(files) + " md5.img");
        for (size_t t = 0; t < groups.size() && packed; ++t) {
            tars.push_back(folder.path + "/package" + std::to_string(t + 1) + ".tar");
            std::string command = "tar --format=ustar -cf " + Quote(tars.back()) + " -C " + Quote(files);
            for (const auto& n : groups[t]) command += " " + n;
            packed = tvbench::Shell(command);
        }
        std::error_code ec;
        std::filesystem::remove_all(files, ec);
        if (!packed) {
            error = "tar failed";
            return;
        }
        packageBytes = std::filesystem::file_size(pit) + std::filesystem::file_size(md5);
        for (const auto& t : tars) packageBytes += std::filesystem::file_size(t);

        buffer = tvbench::OpenBuffer(folder.path, kChunk);
        buffer->SetLibrary(&library);
    }
    ~MergeSetup() {
        buffer.reset();
        platform::SetModuleFolderOverride("");
    }

    static void WriteBytes(const std::string& path, const std::string& bytes) {
        FILE* out = std::fopen(path.c_str(), "wb");
        if (!out || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) std::abort();
        std::fclose(out);
    }

    void SelectDevice(int type) {
        TVKDeviceRecord r{};
        std::strncpy(r.Name, "BENCHUFS", sizeof r.Name - 1);
        r.Algorithm = static_cast<uint16_t>(type);
        r.Width = 8;
        r.Size = int64_t{1} << 40;
        r.ChecksumStart = 0;
        r.ChecksumEnd = 0;
        r.ManagedCapacity = allocUnits;
        TVKLibraryTables tables;
        ManufacturerRecord maker{};
        std::strncpy(maker.Name, "SAMSUNG", sizeof maker.Name - 1);
        tables.Manufacturers = {maker};
        tables.Devices = {r};
        library.SetTables(std::move(tables));
    }
};

MergeSetup& Shared() {
    static MergeSetup setup;
    return setup;
}

// The baseline's output folder, emptied and written back before each pass.
std::string Outputs(MergeSetup& s) { return s.folder.path + "/out"; }
void PrepareBaseline(MergeSetup& s) {
    std::error_code ec;
    std::filesystem::remove_all(Outputs(s), ec);
    std::filesystem::create_directories(Outputs(s));
    sync();
}

bool BaselinePass(MergeSetup& s) {
    const std::string out = Outputs(s);
    bool ok = true;
    for (const auto& tar : s.tars) ok &= tvbench::Shell("tar -xf " + Quote(tar) + " -C " + Quote(out));
    for (const auto& name : s.sparseImages)
        ok &= tvbench::Shell("simg2img " + Quote(out + "/" + name) + " " + Quote(out + "/" + name + ".raw"));
    return ok;
}

// `fresh`: the fresh case (see above); state.range(0) the device type (273:
// eMMC, 400: UFS).
void BM_MergePackages(benchmark::State& state, bool fresh) {
    MergeSetup& s = Shared();
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    const int type = static_cast<int>(state.range(0));
    s.SelectDevice(type);
    platform::SetModalHook([&s](const std::string& name) -> std::optional<int> {
        binary_merge::MergeFiles* form = binary_merge::ShownMergeFiles();
        if (name != binary_merge::kDialogName || !form) return IDCANCEL;
        form->Paths = {};
        form->Paths[binary_merge::kPitRow] = s.pit;
        form->Paths[binary_merge::kMd5Row] = s.md5;
        for (size_t t = 0; t < s.tars.size(); ++t) form->Paths[binary_merge::kFirstBinaryRow + t] = s.tars[t];
        return IDOK;
    });
    uint64_t bufferEnd = 0;
    tvbuf::RunFlag run{1};
    bool ok = true, baselineOk = true;
    uint64_t imageBytes = 0;
    // Each merge grows the buffer file from 1 MiB, as the baseline writes its
    // files anew.
    auto prepare = [&] {
        if (fresh) {
            tvbench::FreshBuffer(s.buffer, s.folder.path, kChunk);
            s.buffer->SetLibrary(&s.library);
        } else if (!s.buffer->CreateMapping(kChunk) || truncate(s.buffer->BufferFilePath().c_str(), kChunk) != 0) {
            std::abort();
        }
        sync();
    };
    auto merge = [&](int as) {
        tvbuf::ImageCommandContext image{*s.buffer, 0, bufferEnd, &run, 0xFF};
        tvbuf::MergeContext ctx{image, "Select Equipment : Tarvel K \r\n", nullptr};
        std::string reported;
        ok &= (as == 400 ? tvbuf::MergePitUfs(ctx, reported) : tvbuf::MergePitMd5(ctx, reported)) != FALSE;
        if (as == type) imageBytes = s.buffer->BufferSize();
    };
    std::vector<tvbench::Side> baselines = {{[&] {
                                                 PrepareBaseline(s);
                                                 if (fresh) tvbench::WaitForIdleMemory();
                                             },
                                             [&] { baselineOk &= BaselinePass(s); }}};
    if (type == 400) baselines.push_back({prepare, [&] { merge(273); }});
    const tvbench::Turns t = tvbench::TimeByTurns(state, s.packageBytes, {prepare, [&] { merge(type); }}, baselines);
    platform::SetModalHook({});
    if (!ok) return state.SkipWithError("the merge failed");
    if (!baselineOk) return state.SkipWithError("tar or simg2img failed");
    tvbench::ReportMs(state, "ms", t.op);
    tvbench::ReportMs(state, "base_ms", t.base[0]);
    tvbench::ReportRatio(state, "ratio", t.op, t.base[0]);
    if (type == 400) {
        tvbench::ReportMs(state, "emmc_ms", t.base[1]);
        tvbench::ReportRatio(state, "x_emmc", t.op, t.base[1], tvbench::kTimeRatio);
    }
    state.counters["packages_MiB"] = static_cast<double>(s.packageBytes) / (1 << 20);
    state.counters["image_MiB"] = static_cast<double>(imageBytes) / (1 << 20);
}

}  // namespace

BENCHMARK_CAPTURE(BM_MergePackages, reused, false)->Apply(tvbench::Configure)->Arg(273)->Arg(400);
BENCHMARK_CAPTURE(BM_MergePackages, fresh, true)->Apply(tvbench::Configure)->Arg(273)->Arg(400);
