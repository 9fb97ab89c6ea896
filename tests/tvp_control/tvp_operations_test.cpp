// The Tarvel-P device operations on simulated units: program-and-verify,
// the status poll's time-out of the row, the device read-back by pack index
// and device number, the selection with its frame, the device list, the
// firmware and package members and the buffer file release.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTimer>
#include <QTreeWidget>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/dialogs/device_select_dlg.h"
#include "platform/usb.h"
#include "tests/support/tvp_library_image.h"
#include "tests/tvp_control/tvp_fixture.h"

namespace {

using tvpimage::Rec;

constexpr uint32_t kSelect = 0x4001;

// A unit whose answers to the status polls come only after `lateMs`: reads
// of its reply time out until the reads since the frame have waited that
// long in all, as on the wire.
class LateReplies : public platform::usb::Backend {
public:
    LateReplies(std::shared_ptr<platform::usb::Backend> inner, unsigned lateMs) : inner_(std::move(inner)), lateMs_(lateMs) {}

    std::vector<platform::usb::UnitInfo> Enumerate(uint16_t vid, uint16_t pid) override {
        return inner_->Enumerate(vid, pid);
    }
    std::unique_ptr<platform::usb::Device> Open(const platform::usb::UnitLocation& where,
                                                platform::usb::Status* status) override {
        auto device = inner_->Open(where, status);
        return device ? std::make_unique<Late>(std::move(device), *this) : nullptr;
    }
    void Watch(bool on) override { inner_->Watch(on); }
    bool HasOwnWatch() const override { return inner_->HasOwnWatch(); }
    const char* Name() const override { return "late replies"; }

    std::atomic<bool> late{false};    // from now on replies come late
    std::atomic<unsigned> shortest{~0u};  // shortest time-out of the frames the late replies answer

private:
    class Late : public platform::usb::Device {
    public:
        Late(std::unique_ptr<platform::usb::Device> inner, LateReplies& owner) : inner_(std::move(inner)), owner_(owner) {}
        platform::usb::TransferResult Control(uint8_t type, uint8_t request, uint16_t value, uint16_t index,
                                              std::span<uint8_t> data, unsigned timeoutMs) override {
            return inner_->Control(type, request, value, index, data, timeoutMs);
        }
        platform::usb::TransferResult Bulk(uint8_t endpoint, std::span<uint8_t> data, unsigned timeoutMs) override {
            if (endpoint == usbsim::kFrameOut) {
                waited_ = 0;
                if (owner_.late) owner_.shortest = std::min<unsigned>(owner_.shortest, timeoutMs);
            }
            if (endpoint == usbsim::kReplyIn && owner_.late && waited_ < owner_.lateMs_) {
                waited_ += timeoutMs;
                if (waited_ < owner_.lateMs_) return {platform::usb::Status::Timeout, 0};
            }
            return inner_->Bulk(endpoint, data, timeoutMs);
        }
        uint16_t MaxPacketSize(uint8_t endpoint) override { return inner_->MaxPacketSize(endpoint); }
        platform::usb::Status ClearHalt(uint8_t endpoint) override { return inner_->ClearHalt(endpoint); }
        const platform::usb::UnitInfo& Info() const override { return inner_->Info(); }

    private:
        std::unique_ptr<platform::usb::Device> inner_;
        LateReplies& owner_;
        unsigned waited_ = 0;  // by the reads of the reply since the last frame
    };

    std::shared_ptr<platform::usb::Backend> inner_;
    unsigned lateMs_;
};

Rec Device(const char* maker, const char* name, uint32_t pack, uint16_t number, uint32_t size = 0x100,
           uint16_t width = 8) {
    Rec r;
    r.maker = maker;
    r.name = name;
    r.pack = pack;
    r.number = number;
    r.size = size;
    r.width = width;
    r.adapter = std::string("AD-") + name;
    return r;
}

// Seven devices: two share a pack index, one is one bit wide, one has no
// size, one a device number of more than 8 bits.
const std::vector<Rec>& Devices() {
    static const std::vector<Rec> devices = {
        Device("Amic", "A29040", 1, 0),                // 0
        Device("Amic", "A29010", 1, 1, 0x400),         // 1
        Device("Samsung", "K9F1G08", 43, 7, 0x2000),   // 2
        Device("Samsung", "KMVTU000", 300, 7),         // 3: same number, other pack
        Device("Lattice", "GAL16V8", 9, 2, 2194, 1),   // 4
        Device("Empty", "NOTHING", 5, 5, 0),           // 5
        Device("Winbond", "W25Q80", 2, 0x1234),        // 6: a number above 255
    };
    return devices;
}

class TvpOperationsTest : public tvptest::TvpControlTest {
protected:
    void SetUp() override {
        TvpControlTest::SetUp();
        // The host runs commands with the run flag set.
        ctrl->RunFlag = 1;
    }
    void LoadLibrary() {
        std::string image;
        for (const Rec& r : Devices()) image += tvpimage::Record(r);
        tvtest::WriteFile(LibraryPath(0), image);
        Call(dispid_p::InitTVP, {Variant::I2(-1), Variant::I4(0)});
        ASSERT_EQ(ctrl->Library().DeviceCount(), 7);
    }
    // Handles what the search left queued for this thread.
    static void Settle() {
        while (PumpMessages()) {
        }
    }
    static std::vector<usbsim::FrameRecord> FramesOf(const usbsim::Unit& unit, uint32_t code) {
        std::vector<usbsim::FrameRecord> out;
        for (const auto& f : unit.Frames())
            if (f.code == code) out.push_back(f);
        return out;
    }
    static std::array<uint32_t, 3> SelectWords(const usbsim::FrameRecord& f) {
        return {f.extra[0], f.extra[1], f.extra[2]};
    }
    std::vector<std::string> Progress() const {
        std::vector<std::string> out;
        for (const std::string& l : Lines())
            if (l.rfind("UM_OPERATION_STATE", 0) == 0 || l.rfind("UM_PROGRESS", 0) == 0) out.push_back(l);
        return out;
    }
};

// Program-and-verify starts on both units with its frame and reports as
// operation 24.
TEST_F(TvpOperationsTest, ProgramVerifyOnTwoUnits) {
    auto units = FindUnits("01");
    Settle();
    for (const auto& u : units) u->ResetRecords();
    host.clear();
    EXPECT_TRUE(Call(dispid_p::ProgramVerify).boolVal());
    for (const auto& u : units) {
        const auto frames = FramesOf(*u, 0x10008);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].parameter, 0u);
        EXPECT_EQ(frames[0].count, 1u);
    }
    EXPECT_EQ(Progress().front(), "UM_OPERATION_STATE 0 0");
    EXPECT_TRUE(Saw("UM_PROGRESS_POS 100 24"));
    EXPECT_EQ(Progress().back(), "UM_OPERATION_STATE 1 0");
}

// Without a unit every device operation answers FALSE with the reason in the
// log and sends nothing else.
TEST_F(TvpOperationsTest, OperationsWithoutAUnitSayWhy) {
    for (DISPID member : {dispid_p::Erase, dispid_p::Blank, dispid_p::Program, dispid_p::Verify, dispid_p::Read,
                          dispid_p::Auto, dispid_p::ProgramVerify}) {
        SCOPED_TRACE(member);
        host.clear();
        EXPECT_FALSE(Call(member).boolVal());
        EXPECT_EQ(Lines(), std::vector<std::string>{"UM_MESSAGE_REQUEST 4 Not find Tarvel-P."});
    }
}

// A unit that answers its polls only after 5000 ms does not fail an
// operation: every poll exchange waits up to 10000 ms.
TEST_F(TvpOperationsTest, AUnitAnsweringAfterFiveSecondsPasses) {
    auto late = std::make_shared<LateReplies>(bus.Backend(), 5000);
    platform::usb::SetBackend(late);
    auto units = FindUnits("01");
    Settle();
    for (DISPID member : {dispid_p::Program, dispid_p::ProgramVerify, dispid_p::Erase}) {
        SCOPED_TRACE(member);
        host.clear();
        late->late = false;
        late->shortest = ~0u;
        // The start frames are answered in time; the polls come late.
        onWait = [&](size_t) { late->late = true; };
        EXPECT_TRUE(Call(member).boolVal()) << ::testing::PrintToString(Lines());
        onWait = {};
        EXPECT_GT(late->shortest.load(), 9000u);
        EXPECT_LE(late->shortest.load(), 10000u);
        EXPECT_TRUE(host.Texts(MK_ERROR).empty());
    }
}

// The pack index (reply offset 14) and device number (offset 18) both units
// report select the first record holding them; a pair no record holds gives
// record 0; units that disagree fail after 500 ms. The buffer is made for the
// device.
TEST_F(TvpOperationsTest, ReadDeviceByPackIndexAndDeviceNumber) {
    struct Case {
        const char* name;
        std::array<std::array<uint32_t, 2>, 2> reported;  // per unit
        BOOL result;
        int32_t selected;  // afterwards; the start is 1
        bool pause;
        uint64_t bufferSize;  // made for the device; 0: not made
    };
    const Case cases[] = {
        {"pack 43, number 7", {{{43, 7}, {43, 7}}}, TRUE, 2, false, 0x2000},
        {"pack 300, number 7", {{{300, 7}, {300, 7}}}, TRUE, 3, false, 0x100},
        {"only the low 16 bits of the number count", {{{300, 0x10007}, {300, 0x10007}}}, TRUE, 3, false, 0x100},
        {"one bit wide: a byte for each of 2194 fuses", {{{9, 2}, {9, 2}}}, TRUE, 4, false, 2194},
        {"a number above 255", {{{2, 0x1234}, {2, 0x1234}}}, TRUE, 6, false, 0x100},
        {"no record: record 0", {{{44, 7}, {44, 7}}}, TRUE, 0, false, 0x100},
        {"units differ", {{{43, 7}, {300, 7}}}, FALSE, 1, true, 0},
    };
    auto units = FindUnits("01");
    Settle();
    LoadLibrary();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctrl->SelectedDevice = 1;
        for (size_t u = 0; u < 2; ++u) units[u]->SetSelectedDevice(c.reported[u][0], c.reported[u][1]);
        host.clear();
        waits.clear();
        EXPECT_EQ(Call(dispid_p::ReadDevice).boolVal(), c.result);
        EXPECT_EQ(ctrl->SelectedDevice, c.selected);
        for (const auto& u : units) EXPECT_EQ(FramesOf(*u, 0x10010).size(), 1u);
        EXPECT_EQ(waits, c.pause ? std::vector<uint32_t>{500} : std::vector<uint32_t>{});
        EXPECT_TRUE(host.Texts(MK_ERROR).empty());
        if (c.bufferSize) {
            EXPECT_EQ(ctrl->Buffer().BufferSize(), c.bufferSize);
        }
        for (const auto& u : units) u->ResetRecords();
    }

    for (const auto& u : units) bus.Remove(u);
    EXPECT_EQ(Call(dispid_p::FindTVP).lVal(), 0);
    host.clear();
    EXPECT_FALSE(Call(dispid_p::ReadDevice).boolVal());
    EXPECT_EQ(host.Texts(MK_WARNING), std::vector<std::string>{"Not find Tarvel-P."});
}

// The selection dialog: the chosen device goes to both units as 18, its pack
// index and its device number, parameter 0; Cancel sends nothing.
TEST_F(TvpOperationsTest, SelectDeviceSendsPackIndexAndDeviceNumber) {
    auto units = FindUnits("01");
    Settle();
    LoadLibrary();
    auto answer = [](const QString& device) {
        QTimer::singleShot(0, [device] {
            auto* dlg = dynamic_cast<CSelectDeviceDlg*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            if (device.isEmpty()) return dlg->reject();
            dlg->FindField()->setText(device);
            dlg->OnFindChanged();
            QTreeWidget* list = dlg->DeviceList();
            for (int i = 0; i < list->topLevelItemCount(); ++i)
                if (list->topLevelItem(i)->text(0) == device) list->setCurrentItem(list->topLevelItem(i));
            dlg->OnOK();
            if (dlg->isVisible()) dlg->reject();
        });
    };
    std::string find = "K9";
    answer("");
    EXPECT_FALSE(Call(dispid_p::SelectDevice, {Variant::BstrRef(&find)}).boolVal());
    for (const auto& u : units) EXPECT_TRUE(FramesOf(*u, kSelect).empty());
    EXPECT_EQ(ctrl->SelectedDevice, 0);

    host.clear();
    answer("KMVTU000");
    EXPECT_TRUE(Call(dispid_p::SelectDevice, {Variant::BstrRef(&find)}).boolVal());
    EXPECT_EQ(ctrl->SelectedDevice, 3);
    EXPECT_EQ(find, "KMVTU000");
    EXPECT_EQ(ctrl->Buffer().BufferSize(), 0x100u);
    EXPECT_TRUE(Saw("UM_OPERATION_STATE 0 0"));
    for (const auto& u : units) {
        const auto frames = FramesOf(*u, kSelect);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].parameter, 0u);
        EXPECT_EQ(frames[0].count, 1u);
        EXPECT_EQ(SelectWords(frames[0]), (std::array<uint32_t, 3>{18, 300, 7}));
    }
}

// The silent selection by maker and device name.
TEST_F(TvpOperationsTest, SelectDeviceSilentMode) {
    struct Case {
        const char* name;
        const char* maker;
        const char* device;
        bool units;
        BOOL result;
        int32_t selected;  // afterwards; the start is 0
        std::array<uint32_t, 3> words;  // of the select frame; 0s: none sent
        uint64_t bufferSize;
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"the second of a pack index", "Amic", "A29010", true, TRUE, 1, {18, 1, 1}, 0x400, {}},
        {"one bit wide", "Lattice", "GAL16V8", true, TRUE, 4, {18, 9, 2}, 2194, {}},
        {"a number above 255", "Winbond", "W25Q80", true, TRUE, 6, {18, 2, 0x1234}, 0x100, {}},
        {"a maker the device has not", "Amic", "K9F1G08", true, FALSE, 0, {}, 0x100, {}},
        {"no buffer: the units still told", "Empty", "NOTHING", true, FALSE, 5, {18, 5, 5}, 0,
         {"Create buffer failed."}},
        {"no unit open", "Samsung", "K9F1G08", false, TRUE, 2, {}, 0x2000, {}},
    };
    auto units = FindUnits("01");
    Settle();
    LoadLibrary();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.units) {
            for (const auto& u : units) bus.Remove(u);
            Call(dispid_p::FindTVP);
        }
        ctrl->SelectedDevice = 0;
        ASSERT_TRUE(ctrl->CreateBuffer(0x100));
        for (const auto& u : units) u->ResetRecords();
        host.clear();
        EXPECT_EQ(Call(dispid_p::SelectDeviceSilentMode, {Variant::Bstr(c.maker), Variant::Bstr(c.device)}).boolVal(),
                  c.result);
        EXPECT_EQ(ctrl->SelectedDevice, c.selected);
        EXPECT_EQ(host.Texts(MK_ERROR), c.errors);
        EXPECT_EQ(static_cast<uint64_t>(Call(dispid_p::GetBufferSize).cyVal().int64), c.bufferSize);
        const bool sent = c.words[0] != 0;
        for (const auto& u : units) {
            const auto frames = FramesOf(*u, kSelect);
            ASSERT_EQ(frames.size(), sent ? 1u : 0u);
            if (sent) {
                EXPECT_EQ(SelectWords(frames[0]), c.words);
            }
        }
    }
}

// After a selection whose buffer could not be made (a record of no size, a
// device bigger than the free space), nothing of the buffer before it is
// shown or used: its sums and size read nothing, and every command that needs
// a buffer refuses with the reason and sends nothing, until a selection makes
// a buffer again.
TEST_F(TvpOperationsTest, NoCommandUsesTheBufferOfAFailedSelection) {
    auto units = FindUnits("01");
    Settle();
    LoadLibrary();
    const std::string saved = env.Path("saved.bin");
    ExpectFailedSelectionsKeepNothing(
        {dispid_p::SelectDeviceSilentMode, dispid_p::GetDeviceName, dispid_p::ChecksumCRCGUI,
         dispid_p::GetCheckSumGUI, dispid_p::GetCRCSumGUI, dispid_p::GetBufferSize},
        {"Amic", "A29010", false}, 0x400, {{"Empty", "NOTHING", false}, {"Samsung", "K9F1G08", true}},
        {{dispid_p::DownloadData, {}, ""},
         {dispid_p::Program, {}, ""},
         {dispid_p::ProgramVerify, {}, ""},
         {dispid_p::Auto, {}, ""},
         {dispid_p::ChecksumCRCGUI, {}, ""},
         {dispid_p::DownloadCRCTable, {}, ""},
         {dispid_p::FileSaveSilentMode, {Variant::Bstr(saved), Variant::I2(1)}, ""},
         {dispid_p::UploadData, {}, "Upload : no buffer is made for the selected device."},
         {dispid_p::ClearBuffer, {}, "No buffer to clear."}},
        *units[0], saved);
}

// The device list: nothing while no library was loaded, then one line per
// record.
TEST_F(TvpOperationsTest, PrintDeviceInfoWritesTheDeviceList) {
    const std::string path = CMemoryMapFile::Folder() + "/SupportDevice.txt";
    Call(dispid_p::PrintDeviceInfo);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(host.messages().empty());

    LoadLibrary();
    Rec noAdapter = Device("Amic", "A29040", 1, 0);
    noAdapter.adapter = "";
    std::string image = tvpimage::Record(noAdapter);
    for (size_t i = 1; i < Devices().size(); ++i) image += tvpimage::Record(Devices()[i]);
    tvtest::WriteFile(LibraryPath(0), image);
    ASSERT_TRUE(ctrl->ReloadLibrary());
    host.clear();
    Call(dispid_p::PrintDeviceInfo);
    EXPECT_EQ(tvtest::ReadFile(path),
              "0001\tAmic\tA29040\tPLCC32\tNone\r\n"
              "0002\tAmic\tA29010\tPLCC32\tAD-A29010\r\n"
              "0003\tSamsung\tK9F1G08\tPLCC32\tAD-K9F1G08\r\n"
              "0004\tSamsung\tKMVTU000\tPLCC32\tAD-KMVTU000\r\n"
              "0005\tLattice\tGAL16V8\tPLCC32\tAD-GAL16V8\r\n"
              "0006\tEmpty\tNOTHING\tPLCC32\tAD-NOTHING\r\n"
              "0007\tWinbond\tW25Q80\tPLCC32\tAD-W25Q80\r\n");
    EXPECT_TRUE(Saw("UM_PROGRESS_RANGE 7 28"));
    EXPECT_EQ(Progress().back(), "UM_PROGRESS_POS 7 28");
}

// The firmware and package members run the shared commands on this model's
// firmware set: without a unit the warning, with units the boot frames and
// the packages.
TEST_F(TvpOperationsTest, FirmwareAndPackageMembers) {
    const std::string folder = env.Path("firmware");
    tvtest::WriteFile(folder + "/tvp.bin", std::string(40000, 'f'));
    std::string package("LiBpAcK\0", 8);
    for (uint32_t word : {24u + 16u, 1u, 2u, 3u})
        for (int i = 0; i < 4; ++i) package += static_cast<char>(word >> (8 * i));
    package += std::string(16, 'p');
    tvtest::WriteFile(folder + "/extra.lpf", package);

    for (DISPID member : {dispid_p::DownloadFWSilentMode, dispid_p::DownloadPackageSilentMode,
                          dispid_p::DownloadSelPackageSilentMode}) {
        SCOPED_TRACE(member);
        host.clear();
        std::vector<Variant> args = {Variant::Bstr(folder)};
        if (member == dispid_p::DownloadFWSilentMode)
            args = {Variant::Bstr(folder), Variant::Bool(false), Variant::Bool(false), Variant::Bool(false)};
        EXPECT_FALSE(Call(member, args).boolVal());
        EXPECT_EQ(host.Texts(MK_WARNING), std::vector<std::string>{"Not find Tarvel-P."});
    }

    auto units = FindUnits("01");
    Settle();
    for (const auto& u : units) u->ResetRecords();
    EXPECT_TRUE(Call(dispid_p::DownloadFWSilentMode,
                     {Variant::Bstr(folder), Variant::Bool(false), Variant::Bool(false), Variant::Bool(false)})
                    .boolVal());
    for (const auto& u : units) {
        std::vector<uint32_t> codes;
        for (const auto& f : u->Frames())
            if (f.code != usbsim::kPollCode) codes.push_back(f.code);
        EXPECT_EQ(codes, (std::vector<uint32_t>{0x7001, 0x6001, 0x31000000}));
        EXPECT_EQ(FramesOf(*u, 0x6001).at(0).parameter, 0x34040000u);
        u->ResetRecords();
    }
    EXPECT_TRUE(Call(dispid_p::DownloadSelPackageSilentMode, {Variant::Bstr(folder + "/extra.lpf")}).boolVal());
    EXPECT_TRUE(Call(dispid_p::DownloadPackageSilentMode, {Variant::Bstr(folder)}).boolVal());
    for (const auto& u : units) {
        const auto frames = FramesOf(*u, 0xA001);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0].parameter, 0x30500000u);
        EXPECT_EQ(frames[1].parameter, 0x30500000u);
    }
}

}  // namespace
