// The Tarvel-P control over a library of one device per file family and
// image kind, its buffer made for the device a test selects, and the file
// choosers and boxes answered by a scripted desktop.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "control/buffer/formats/vendor_header.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/support/tvp_library_image.h"
#include "tests/tvp_control/tvp_fixture.h"

namespace tvptest {

inline constexpr uint32_t kBytes = 4096;
inline constexpr uint8_t kDefault = 0xA5;
inline constexpr const char* kLibraryText = "TVP-LIB 2.07";

// The devices of the library, in record order.
enum Dev : int32_t {
    kNoFamily,     // no family bit
    kText,         // bit 0
    kTextAndJedec, // bits 0 and 1: bit 0 wins
    kHighBit,      // only bit 4: counts as bit 0
    kJedec,        // bit 1, 64 fuses
    kPof,          // bit 2, 64 fuses
    kPrg,          // bit 3
    kHeader40,     // pack 40
    kPack46,       // pack 46: a plain memory here
    kFat45,        // pack 45, 0x40000 bytes
    kFat47,
    kSlc48,
    kMoviNand,     // pack 56
    kWide,         // 16 bits x 0x80000008: 0x100000010 device bytes
    kOther,        // another device a header may name
    kJed5892,      // bit 1, 5892 fuses
    kFuse12,       // bit 1, 12 fuses
    kSlc49,        // pack 49, 0x40000 bytes
    kHeader50,     // pack 50
};

inline std::string Noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 151 + seed * 29 + (i >> 7)) & 0xFF);
    return s;
}

// A vendor header with these device name and sum texts (the other fields
// filled), as it leads a file or the buffer.
inline std::string VendorHeaderBytes(const std::string& memory, const std::string& checksum = "0",
                                     const std::string& crc = "0") {
    using tvbuf::VendorField;
    tvbuf::VendorHeaderFields f{};
    tvbuf::SetFieldText(f, VendorField::Model, "M1");
    tvbuf::SetFieldText(f, VendorField::Country, "KR");
    tvbuf::SetFieldText(f, VendorField::Customer, "C1");
    tvbuf::SetFieldText(f, VendorField::Date, "2026-01-02");
    tvbuf::SetFieldText(f, VendorField::Manager, "Kim");
    tvbuf::SetFieldText(f, VendorField::Version, "1.0");
    tvbuf::SetFieldText(f, VendorField::CheckSum, checksum);
    tvbuf::SetFieldText(f, VendorField::CRCSum, crc);
    tvbuf::SetFieldText(f, VendorField::Memory, memory);
    const auto bytes = tvbuf::EncodeVendorHeader(f);
    return std::string(bytes.begin(), bytes.end());
}

// The 64 bytes of a FAT header: the tag, then four part sizes at 16, 28, 40
// and 52.
inline std::string FatHeaderBytes(const std::string& tag, uint32_t s1, uint32_t s2, uint32_t s3, uint32_t s4) {
    std::string h(64, '\0');
    h.replace(0, tag.size(), tag);
    tvpimage::PutLe(h, 16, s1, 4);
    tvpimage::PutLe(h, 28, s2, 4);
    tvpimage::PutLe(h, 40, s3, 4);
    tvpimage::PutLe(h, 52, s4, 4);
    return h;
}

class TvpFilesTest : public TvpDesktopTest<tvtest::ScriptedDesktop> {
protected:
    void SetUp() override {
        TvpDesktopTest::SetUp();
        if (HasFatalFailure()) return;
        const auto rec = [](const char* name, uint8_t family, uint32_t pack = 0, uint32_t size = kBytes,
                            uint16_t width = 8) {
            tvpimage::Rec r;
            r.maker = "Amic";
            r.name = name;
            r.family = family;
            r.pack = pack;
            r.size = size;
            r.width = width;
            return tvpimage::Record(r);
        };
        std::string image;
        image += rec("NOFAM", 0x00);
        image += rec("TEXT", 0x01);
        image += rec("TEXTJED", 0x03);
        image += rec("HIGH", 0x10);
        image += rec("JED64", 0x02, 0, 64, 1);
        image += rec("POF64", 0x04, 0, 64, 1);
        image += rec("PRG", 0x08);
        image += rec("HDR40", 0x01, 40);
        image += rec("PACK46", 0x01, 46);
        image += rec("FAT45", 0x01, 45, 0x40000);
        image += rec("FAT47", 0x01, 47, 0x40000);
        image += rec("SLC48", 0x01, 48, 0x40000);
        image += rec("MOVI", 0x01, 56);
        image += rec("WIDE", 0x01, 0, 0x80000008u, 16);
        image += rec("OTHER", 0x01);
        image += rec("JED5892", 0x02, 0, 5892, 1);
        image += rec("FUSE12", 0x02, 0, 12, 1);
        image += rec("SLC49", 0x01, 49, 0x40000);
        image += rec("HDR50", 0x01, 50);
        image += tvpimage::Trailer(kLibraryText);
        tvtest::WriteFile(LibraryPath(0), image);
        ASSERT_TRUE(ctrl->Library().LoadSelectFile(-1));
        ConfigOptions& o = Options();
        o.DefaultData = kDefault;
        o.ClearFileLoad = 1;
        o.ChecksumFileLoad = 1;
        o.CRCSumFileLoad = 1;
        o.OverSizeFileLoad = 0;
        o.FileOffset = 0;
        o.BufferOffset = 0;
        o.BinaryFileType = "*.bin";
        o.IntelFileType = "*.hex";
        o.PrgFileType = "*.prg";
        o.MotorolaFileType = "*.s19";
        o.TektronixFileType = "*.tek";
        o.ASCIIFileType = "*.asc";
        o.BlueCoreFileType = "*.bc";
        o.JedecFileType = "*.jed";
        o.PofFileType = "*.pof";
        ctrl->Buffer().OpenBufferFile(-1);
    }

    // `device` selected with a fresh buffer of its device bytes (the wide
    // device gets a small one) covering the save range.
    void Select(int32_t device) {
        ctrl->SelectedDevice = device;
        const DeviceView* view = ctrl->Library().View(device);
        ASSERT_NE(view, nullptr);
        const uint64_t bytes = device == kWide ? kBytes : view->BufferSize().value_or(0);
        ASSERT_TRUE(ctrl->Buffer().CreateMapping(bytes));
        Options().BufferStart = 0;
        Options().BufferEnd = bytes - 1;
        ctrl->RunFlag = 1;
        Forget();
    }
    void Forget() {
        host.clear();
        desktop.openRequests.clear();
        desktop.saveRequests.clear();
        desktop.boxes.clear();
    }
    uint64_t BufferSize() { return ctrl->Buffer().BufferSize(); }
    void Fill(const std::string& bytes) {
        if (bytes.empty()) return;
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, bytes.data(), std::min<uint64_t>(bytes.size(), BufferSize())));
    }
    std::string BufferBytes(uint64_t n = 0, uint64_t at = 0) {
        std::string s(n ? n : BufferSize() - at, '\0');
        EXPECT_TRUE(ctrl->Buffer().ReadData(at, s.data(), s.size()));
        return s;
    }
    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }
    // The dialog open of `path` through filter entry `entry`.
    int32_t Open(const std::string& path, int entry, std::string* written = nullptr) {
        desktop.opens = {path};
        desktop.filterEntries = {entry};
        std::string back;
        const int32_t ok = ctrl->FileOpen(&back);
        if (written) *written = back;
        return ok;
    }
    int32_t Save(const std::string& path, int entry) {
        desktop.saves = {path};
        desktop.filterEntries = {entry};
        return ctrl->FileSave();
    }
    bool Started() const { return Saw("UM_OPERATION_STATE 0 0"); }
    // Boxes and questions: requests that are neither log lines nor notices.
    std::vector<std::string> Requests() const {
        std::vector<std::string> out;
        for (const auto& line : Lines())
            if (line.rfind("UM_MESSAGE_REQUEST", 0) == 0 && line.rfind("UM_MESSAGE_REQUEST 4 ", 0) != 0 &&
                line.rfind("UM_MESSAGE_REQUEST 5 ", 0) != 0)
                out.push_back(line);
        return out;
    }
};

}  // namespace tvptest
