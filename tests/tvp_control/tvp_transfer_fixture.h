// The Tarvel-P control on simulated units with one device record of the
// test's choosing selected and its buffer made: what the transfer, table
// and sector tests start from.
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

constexpr uint32_t kAddress = 0x34000000;
constexpr uint32_t kHeaderDown = 0xF001;
constexpr uint32_t kHeaderUp = 0xF002;
constexpr uint32_t kTableCode = 0xF003;
constexpr uint32_t kUploadCode = 0x8001;
constexpr uint32_t kDownloadCode = 0x9001;
constexpr size_t kBlock = 32768;
constexpr uint8_t kFill = 0xA5;  // the DefaultData option

inline std::string Noise(size_t n, uint32_t seed = 7) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
    return s;
}

inline std::string Request(MessageKind kind, const std::string& text) {
    return "UM_MESSAGE_REQUEST " + std::to_string(kind) + " " + text;
}

inline std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A FAT image header for packs 43 to 45: "FATHEAD", then four area lengths;
// the image is their sum and 64 KB.
inline std::string FatHeader(uint32_t area0, uint32_t area1 = 0) {
    std::string h(64, '\0');
    h.replace(0, 7, "FATHEAD");
    tvpimage::PutLe(h, 16, area0, 4);
    tvpimage::PutLe(h, 28, area1, 4);
    return h;
}

class TvpTransferBase : public TvpDesktopTest<tvtest::ScriptedDesktop> {
protected:
    // Plugs in a unit per digit and opens them by the unit search.
    void Open(const std::string& digits = "01") { units = FindUnits(digits); }

    // `rec` as the only library record, selected, its buffer of its device
    // bytes holding `data` (noise when empty); sums, fill and run flag set as
    // the host leaves them.
    void Device(const tvpimage::Rec& rec, const std::string& data = {}) {
        tvtest::WriteFile(LibraryPath(0), tvpimage::Record(rec) + tvpimage::Trailer("TVP-1110-18A"));
        ASSERT_TRUE(ctrl->Library().LoadSelectFile(-1));
        ctrl->SelectedDevice = 0;
        Options().DefaultData = kFill;
        Options().BinaryFileType = "*.bin";
        if (!ctrl->Buffer().HasFile()) ctrl->Buffer().OpenBufferFile(-1);
        const uint64_t size = uint64_t{rec.width / 8u} * rec.size;
        ctrl->Buffer().CloseMapping();
        ASSERT_TRUE(ctrl->Buffer().CreateMapping(size));
        Options().BufferEnd = size - 1;
        const std::string bytes = data.empty() ? Noise(static_cast<size_t>(size), rec.pack) : data;
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, bytes.data(), bytes.size()));
        ctrl->Buffer().ReadVendorHeader();
        ctrl->HostChecksum = 0x1234;
        ctrl->HostCRC = 0xABCD;
        // They stand for the sums last taken over these bytes.
        ctrl->Buffer().SetBufferChecksum(0x1234);
        ctrl->Buffer().SetBufferCRC(0xABCD);
        ctrl->RunFlag = 1;
        for (const auto& unit : units) unit->ResetRecords();
        host.clear();
        waits.clear();
    }

    // A plain record of `pack` with `bytes` bytes and header size `hs`.
    static tvpimage::Rec Rec(uint32_t pack, uint32_t bytes, uint16_t hs = 0, const std::string& maker = "Amic") {
        tvpimage::Rec r;
        r.maker = maker;
        r.name = "DEV" + std::to_string(pack);
        r.pack = pack;
        r.size = bytes;
        r.width = 8;
        r.header = hs;
        return r;
    }

    std::string BufferBytes() {
        std::string bytes(static_cast<size_t>(ctrl->Buffer().BufferSize()), '\0');
        EXPECT_TRUE(ctrl->Buffer().ReadData(0, bytes.data(), bytes.size()));
        return bytes;
    }

    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }

    static std::vector<usbsim::FrameRecord> FramesOf(const usbsim::Unit& unit, uint32_t code) {
        std::vector<usbsim::FrameRecord> out;
        for (const auto& f : unit.Frames())
            if (f.code == code) out.push_back(f);
        return out;
    }
    // The codes of the frames a unit took, polls left out.
    static std::vector<uint32_t> Codes(const usbsim::Unit& unit) {
        std::vector<uint32_t> out;
        for (const auto& f : unit.Frames())
            if (f.code != 0xAAAA5555) out.push_back(f.code);
        return out;
    }
    // Boxes and questions; log lines and notices left out.
    std::vector<std::string> Requests() const {
        std::vector<std::string> out;
        for (const auto& line : Lines())
            if (line.rfind("UM_MESSAGE_REQUEST", 0) == 0 && line.rfind("UM_MESSAGE_REQUEST 4 ", 0) != 0 &&
                line.rfind("UM_MESSAGE_REQUEST 5 ", 0) != 0)
                out.push_back(line);
        return out;
    }
    // What a unit stored from the data address on.
    static std::string Stored(const usbsim::Unit& unit, size_t n) {
        std::string stored(n, '\0');
        EXPECT_TRUE(unit.ReadStored(kAddress, {reinterpret_cast<uint8_t*>(stored.data()), stored.size()}));
        return stored;
    }
    // `bytes` in whole blocks, the fill behind them.
    static std::string InBlocks(std::string bytes) {
        bytes.resize((bytes.size() + kBlock - 1) / kBlock * kBlock, static_cast<char>(kFill));
        return bytes;
    }

    std::vector<std::shared_ptr<usbsim::Unit>> units;
};

}  // namespace tvptest
