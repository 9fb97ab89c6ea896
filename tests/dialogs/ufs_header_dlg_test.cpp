// The UFS header editor offscreen: opening over the buffer, the reads and
// saves of buffer and files, OK, and its save dialog; choosers and boxes
// scripted, the save dialog answered by the modal hook.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTabWidget>
#include <QCheckBox>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/ufs/ufs_header.h"
#include "control/dialogs/ufs_header_dlg.h"
#include "control/dialogs/ufs_partition_dlg.h"
#include "control/dialogs/ufs_provision_dlg.h"
#include "control/core/tvk_library.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/desktop.h"
#include "tests/dialogs/scripted_desktop.h"
#include "tests/support/buffer_write_fault.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

using tvbuf::UfsHeader;
using tvbuf::UfsPartitionFileNames;

// Large enough for the block at 0x3E800 and for the partitions most cases use. Cases about short
// buffers close this mapping and make a smaller one.
constexpr uint64_t kBufferSize = 0x100000;
// A buffer filled with this byte holds no valid block, so an editor opened over it starts from the
// defaults. It also differs from the 0xAB that clearing writes, so a leftover 0x5A means the byte
// was not touched.
constexpr uint8_t kPattern = 0x5A;
// Caption of the information box after a save to file, the same for the binary and the workbook
// format.
constexpr const char* kSaved = "Complete UFS header save.";

// Devices 0 to 2: Algorithm 401, 400 and another image type.
TVKLibraryTables Tables() {
    // The position in Devices is the number passed to Open(). Device 0 has the algorithm that
    // allows buffer saves, device 1 has the file-only one, and device 2 stands for the rest.
    TVKLibraryTables t;
    struct D {
        const char* name;
        uint16_t algorithm;
    };
    for (const D& d : {D{"THG UFS 4M(UFS 3.1)", 401}, D{"TAR2 UFS 4M", 400}, D{"KLM SMD 4M", 259}}) {
        TVKDeviceRecord r{};
        // The record starts zeroed and the copy stops one byte short, so the name stays terminated
        // whatever its length.
        std::strncpy(r.Name, d.name, sizeof r.Name - 1);
        r.Algorithm = d.algorithm;
        r.ManagedCapacity = 0x3B80;
        // Index into the manufacturers below, counted from 0: 1 gives "KIOXIA", which the opened
        // block must show as its ManufacturerName.
        r.MemoryManufacturer = 1;
        r.PinInfo = -1;
        t.Devices.push_back(r);
    }
    for (const char* m : {"SAMSUNG", "KIOXIA"}) {
        ManufacturerRecord r{};
        std::strcpy(r.Name, m);
        t.Manufacturers.push_back(r);
    }
    return t;
}

// A valid block as ResetUfsHeader leaves it. It is given no device, so a device's product name
// found in an editor's block was put there by the editor.
std::unique_ptr<UfsHeader> Defaults() {
    auto b = std::make_unique<UfsHeader>();
    tvbuf::ResetUfsHeader(*b);
    return b;
}

// Raw bytes as a string, so that EXPECT_EQ can compare whole blocks. The explicit length keeps
// zero bytes from ending the comparison early.
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

class UfsHeaderDlgTest : public tvtest::IsolatedTest {
protected:
    // Every test starts from a full-size buffer holding kPattern throughout, with the scripted
    // desktop in place of the real choosers and message boxes.
    void SetUp() override {
        library.SetTables(Tables());
        buf.SetLibrary(&library);
        buf.SetFlushMMF(FALSE);
        buf.OpenBufferFile(-1);
        ASSERT_TRUE(buf.CreateMapping(kBufferSize));
        ASSERT_TRUE(buf.FillData(0, kBufferSize, kPattern));
        platform::SetDesktop(&desktop);
    }
    // The desktop is a fixture member and the modal hook captures the fixture, so both global
    // registrations must go before the fixture is destroyed.
    void TearDown() override {
        platform::SetDesktop(nullptr);
        platform::SetModalHook({});
    }

    // The block the buffer holds now.
    std::unique_ptr<UfsHeader> InBuffer() {
        // Zeroed first, because the read's result is not checked: whatever a short buffer cannot
        // supply does not show up as stray memory.
        auto b = std::make_unique<UfsHeader>();
        std::memset(b.get(), 0, sizeof(UfsHeader));
        buf.ReadData(tvbuf::kUfsHeaderOffset, b.get(), sizeof(UfsHeader));
        return b;
    }
    // Returns void because ASSERT_TRUE does a plain return on failure. Such a failure ends this
    // helper, not the test that called it.
    void PutBlock(const UfsHeader& block) {
        ASSERT_TRUE(buf.WriteData(tvbuf::kUfsHeaderOffset, &block, sizeof block));
    }
    // Opens an editor over device `device`.
    std::unique_ptr<CUFSHeaderDlg> Open(int32_t device) {
        // Shown without a modal loop, so a test can call the handlers directly and look at
        // result() and visibility afterwards.
        auto dlg = std::make_unique<CUFSHeaderDlg>(&buf, device);
        dlg->show();
        return dlg;
    }
    // The save dialog answers `result` with its boxes set as given; the texts
    // it was opened with are kept.
    void AnswerSave(int result, bool optimize = false, bool clear = false) {
        // The arguments are captured by value because the hook outlives this call: it answers
        // every modal dialog until the next AnswerSave or TearDown. The fields are set even when
        // the result is IDCANCEL, so a caller that ignored a cancel would act on them.
        platform::SetModalHook([=, this](const std::string& name) -> std::optional<int> {
            // Names pile up here across dialogs, so tests clear the list before checking that a
            // later step asks nothing.
            asked.push_back(name);
            if (CUFSHeaderSaveDlg* d = CUFSHeaderSaveDlg::Shown()) {
                saveTexts = {d->OptimizeText, d->ClearText};
                d->OptimizeSize = optimize ? TRUE : FALSE;
                d->ClearWholeBuffer = clear ? TRUE : FALSE;
            }
            return result;
        });
    }

    // Declared before the buffer, which is given a pointer to it: members are destroyed in reverse
    // order, so the buffer goes first.
    CTVKLibrary library{TarvelKValues()};
    CMemoryMapFile buf;
    tvtest::ScriptedDesktop desktop;
    std::vector<std::string> asked;
    std::vector<std::string> saveTexts;
};

// A valid block in the buffer is taken over; in the other cases the editor falls back to the
// defaults. Either way the product name, manufacturer and allocation units are those of the
// device.
TEST_F(UfsHeaderDlgTest, OpensWithTheBufferBlockOrTheDefaults) {
    auto valid = Defaults();
    valid->Partitions = 1;
    valid->Entries[0] = {628, 0, 8, 8};
    valid->bRefClkFreq = 3;
    // Valid apart from its partition count. The clock value 3 shows that the whole block is
    // rejected, since the editor must come up with 0 and not merely with its partitions cut.
    auto tooMany = Defaults();
    tooMany->Partitions = 4070;
    tooMany->bRefClkFreq = 3;
    // A PIT at the data offset names partition 0.
    std::string pit(28 + 132, '\0');
    pit[4] = 1;
    pit[28 + 20] = 1;
    pit[28 + 24] = 1;
    // Copies the eight characters without a terminator; the zero-filled string supplies it.
    std::memcpy(&pit[28 + 68], "boot.img", 8);

    struct Case {
        const char* what;
        const UfsHeader* block;  // null: no block in the buffer
        uint64_t bufferSize;
        uint16_t partitions;
        uint8_t refClk;
        std::string name0;
    };
    // The PIT is offered in every case, but a name is expected just where the block is accepted
    // and has a partition. The last buffer ends 100 bytes into the block, too early for the PIT as
    // well, which is why that write is not asserted.
    const Case cases[] = {
        {"no block", nullptr, kBufferSize, 0, 0, ""},
        {"a valid block and its PIT", valid.get(), kBufferSize, 1, 3, "boot.img"},
        {"more partitions than the table holds", tooMany.get(), kBufferSize, 0, 0, ""},
        {"a buffer that ends inside the block", nullptr, tvbuf::kUfsHeaderOffset + 100, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        buf.CloseMapping();
        ASSERT_TRUE(buf.CreateMapping(c.bufferSize));
        buf.FillData(0, c.bufferSize, kPattern);
        if (c.block) PutBlock(*c.block);
        buf.WriteData(tvbuf::kUfsDataOffset, pit.data(), pit.size());

        auto dlg = Open(0);
        const UfsHeader& b = dlg->Block();
        EXPECT_STREQ(b.Signature, "UFSHEAD");
        EXPECT_STREQ(b.Version, "1.2");
        EXPECT_EQ(b.Size, 0xFFF8);
        EXPECT_EQ(b.Partitions, c.partitions);
        EXPECT_EQ(b.bRefClkFreq, c.refClk);
        // The device is called "THG UFS 4M(UFS 3.1)"; the block gets the part before the
        // parenthesis.
        EXPECT_STREQ(b.ProductName, "THG UFS 4M");
        EXPECT_STREQ(b.ManufacturerName, "KIOXIA");
        EXPECT_EQ(b.Units[0].dNumAllocUnits, 0x3B80u);
        EXPECT_EQ(dlg->Names().Name(0), c.name0);
    }
    buf.CloseMapping();
    ASSERT_TRUE(buf.CreateMapping(kBufferSize));
}

TEST_F(UfsHeaderDlgTest, LayoutAndPages) {
    auto dlg = Open(0);
    EXPECT_EQ(dlg->windowTitle(), "UFS Header");
    EXPECT_EQ(dlg->ReadFileButton()->text(), "Read from File");
    EXPECT_EQ(dlg->ReadBufferButton()->text(), "Read from Buffer");
    EXPECT_EQ(dlg->SaveFileButton()->text(), "Save to File");
    EXPECT_EQ(dlg->SaveBufferButton()->text(), "Save to Buffer");
    EXPECT_EQ(dlg->OkButton()->text(), "OK");
    EXPECT_TRUE(dlg->OkButton()->isDefault());
    ASSERT_EQ(dlg->Tabs()->count(), 2);
    EXPECT_EQ(dlg->Tabs()->tabText(0), "UFS Provision Table");
    EXPECT_EQ(dlg->Tabs()->tabText(1), "UFS Partition Table");
    EXPECT_EQ(dlg->Tabs()->widget(0), dlg->ProvisionPage());
    EXPECT_EQ(dlg->Tabs()->widget(1), dlg->PartitionPage());
    // The buttons sit in a row above the pages.
    const int top = dlg->ReadFileButton()->y();
    for (QPushButton* b : {dlg->ReadBufferButton(), dlg->SaveFileButton(), dlg->SaveBufferButton(), dlg->OkButton()})
        EXPECT_EQ(b->y(), top);
    EXPECT_GT(dlg->Tabs()->y(), top);
}

// Device 1, with Algorithm 400, loses both reads and the buffer save. The unrelated type of device
// 2 keeps all the buttons, so the restriction follows that one algorithm and not a list of
// permitted ones.
TEST_F(UfsHeaderDlgTest, ImageTypeFileOnlyLeavesSaveToFileAndOk) {
    struct Case {
        int32_t device;
        bool readsAndBuffer;
    };
    for (const Case& c : {Case{0, true}, Case{1, false}, Case{2, true}}) {
        auto dlg = Open(c.device);
        EXPECT_EQ(dlg->ReadFileButton()->isEnabled(), c.readsAndBuffer) << c.device;
        EXPECT_EQ(dlg->ReadBufferButton()->isEnabled(), c.readsAndBuffer) << c.device;
        EXPECT_EQ(dlg->SaveBufferButton()->isEnabled(), c.readsAndBuffer) << c.device;
        EXPECT_TRUE(dlg->SaveFileButton()->isEnabled()) << c.device;
        EXPECT_TRUE(dlg->OkButton()->isEnabled()) << c.device;
    }
}

TEST_F(UfsHeaderDlgTest, SaveToBufferResizesClearsAndWrites) {
    struct Case {
        bool optimize, clear;
    };
    // All four combinations, since resizing and clearing are chosen independently and both touch
    // the buffer before the comparison below.
    for (const Case& c : {Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(std::to_string(c.optimize) + " " + std::to_string(c.clear));
        buf.CloseMapping();
        ASSERT_TRUE(buf.CreateMapping(kBufferSize));
        ASSERT_TRUE(buf.FillData(0, kBufferSize, kPattern));
        auto dlg = Open(0);
        UfsHeader& b = dlg->Block();
        b.Partitions = 2;
        // The first number is a start sector in the buffer and the last a sector count. The second
        // entry ends at 728 + 50 = 778 sectors, and 778 * 512 = 0x61400, the optimized size
        // expected below.
        b.Entries[0] = {628, 0, 0, 100};
        b.Entries[1] = {728, 0, 100, 50};
        b.BlankData = 0x12AB;
        AnswerSave(IDOK, c.optimize, c.clear);
        EXPECT_TRUE(dlg->OnSaveToBuffer());
        EXPECT_EQ(asked, std::vector<std::string>{"CUFSHeaderSaveDlg"});
        // Both texts are made before the user answers, so they are the same in all four runs and
        // show the size as it was before any resize.
        EXPECT_EQ(saveTexts, (std::vector<std::string>{"Buffer Size Optimize. (Befor : 0x100000 -> After : 0x61400)",
                                                       "Buffer Clear. (Default Data : 0x12AB)"}));
        EXPECT_EQ(buf.BufferSize(), c.optimize ? 0x61400u : kBufferSize);
        // The two ends of the buffer stand for its whole range. The last byte is read at the size
        // after the save, so it also shows that shrinking without a clear keeps the old contents.
        uint8_t first = 0, last = 0;
        buf.ReadData(0, &first, 1);
        buf.ReadData(buf.BufferSize() - 1, &last, 1);
        // Clearing fills with the low byte of BlankData: 0x12AB gives 0xAB.
        EXPECT_EQ(first, c.clear ? 0xAB : kPattern);
        EXPECT_EQ(last, c.clear ? 0xAB : kPattern);
        // This must hold after a clear too, so the block has to be written after the fill; the
        // other order would wipe it.
        EXPECT_EQ(Bytes(InBuffer().get(), sizeof(UfsHeader)), Bytes(&b, sizeof(UfsHeader)));
        asked.clear();
    }
}

TEST_F(UfsHeaderDlgTest, SaveToBufferCancelledChangesNothing) {
    auto dlg = Open(0);
    dlg->Block().Partitions = 1;
    // Ends at sector 628 + 4000 = 4628, or 0x242800 bytes, well past the buffer. Had the cancel
    // been ignored, the optimize flag would change the size and the clear flag the contents.
    dlg->Block().Entries[0] = {628, 0, 0, 4000};
    AnswerSave(IDCANCEL, true, true);
    EXPECT_FALSE(dlg->OnSaveToBuffer());
    EXPECT_EQ(buf.BufferSize(), kBufferSize);
    EXPECT_EQ(Bytes(InBuffer().get(), 64), std::string(64, static_cast<char>(kPattern)));
}

// A buffer that ends inside the block keeps none of it and counts as not
// saved, unless the resize makes room for the whole block.
TEST_F(UfsHeaderDlgTest, SaveToBufferNeedsRoomForTheWholeBlock) {
    struct Case {
        const char* what;
        uint64_t size;
        bool optimize, saved;
        uint64_t sizeAfter;
    };
    // The block starts at 0x3E800, so a 0x40000 buffer has room for its first 0x1800 bytes. With
    // no partitions the optimized size is 0x4E800, which is sector 628, and there the whole block
    // fits.
    const Case cases[] = {
        {"ends inside the block", 0x40000, false, false, 0x40000},
        {"ends where the block starts", 0x3E800, false, false, 0x3E800},
        {"resized to hold it", 0x40000, true, true, 0x4E800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        buf.CloseMapping();
        ASSERT_TRUE(buf.CreateMapping(c.size));
        ASSERT_TRUE(buf.FillData(0, c.size, kPattern));
        auto dlg = Open(0);
        dlg->Block().bRefClkFreq = 2;
        AnswerSave(IDOK, c.optimize, false);
        EXPECT_EQ(dlg->OnSaveToBuffer(), c.saved);
        EXPECT_EQ(buf.BufferSize(), c.sizeAfter);
        // No size here is below the block's offset, so the subtraction cannot wrap. It gives 0 for
        // the buffer that ends where the block starts, and then nothing is read and two empty
        // strings are compared.
        const uint64_t kept = std::min<uint64_t>(64, buf.BufferSize() - tvbuf::kUfsHeaderOffset);
        std::string head(kept, '\0');
        if (kept) buf.ReadData(tvbuf::kUfsHeaderOffset, head.data(), kept);
        EXPECT_EQ(head, c.saved ? Bytes(&dlg->Block(), kept) : std::string(kept, static_cast<char>(kPattern)));
        // OK asks again and stays open while the block is not in the buffer.
        asked.clear();
        // No optimize this time, so the short buffers stay short and the second attempt fails like
        // the first. After a successful save the block no longer counts as changed and OK accepts
        // without asking.
        AnswerSave(IDOK, false, false);
        dlg->OnOK();
        EXPECT_EQ(asked.empty(), c.saved);
        EXPECT_EQ(dlg->result() == QDialog::Accepted, c.saved);
    }
}

TEST_F(UfsHeaderDlgTest, OkWritesAChangedBlockOfUfsImageDevicesFirst) {
    struct Case {
        const char* what;
        int32_t device;
        bool change;
        int answer;
        bool asks, written, closes;
    };
    // The first case closes without asking although the buffer holds no block: a change is
    // measured against what the editor opened with, not against the buffer. A cancelled save keeps
    // the editor open, while devices other than 401 close and leave the buffer alone.
    const Case cases[] = {
        {"401, no change", 0, false, IDOK, false, false, true},
        {"401, a change, saved", 0, true, IDOK, true, true, true},
        {"401, a change, save cancelled", 0, true, IDCANCEL, true, false, false},
        {"400, a change", 1, true, IDOK, false, false, true},
        {"another type, a change", 2, true, IDOK, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(buf.FillData(0, kBufferSize, kPattern));
        asked.clear();
        auto dlg = Open(c.device);
        // Written straight into the block, past the pages, and still noticed by OK. It has to come
        // after Open(), as the opened state is what counts as unchanged.
        if (c.change) dlg->Block().bRefClkFreq = 2;
        AnswerSave(c.answer);
        dlg->OnOK();
        EXPECT_EQ(!asked.empty(), c.asks);
        auto inBuffer = InBuffer();
        if (c.written) {
            EXPECT_EQ(Bytes(inBuffer.get(), sizeof(UfsHeader)), Bytes(&dlg->Block(), sizeof(UfsHeader)));
        } else {
            EXPECT_EQ(Bytes(inBuffer.get(), 64), std::string(64, static_cast<char>(kPattern)));
        }
        EXPECT_EQ(dlg->result() == QDialog::Accepted, c.closes);
        EXPECT_EQ(dlg->isVisible(), !c.closes);
        if (c.change) {
            EXPECT_EQ(dlg->Block().bRefClkFreq, 2) << "the edit stays";
        }
    }
}

// A successful save makes the current block the new unchanged state, so OK has nothing left to ask
// about.
TEST_F(UfsHeaderDlgTest, OkAfterASaveToBufferWritesNothingMore) {
    auto dlg = Open(0);
    dlg->Block().bRefClkFreq = 1;
    AnswerSave(IDOK);
    ASSERT_TRUE(dlg->OnSaveToBuffer());
    asked.clear();
    dlg->OnOK();
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(dlg->result(), QDialog::Accepted);
}

TEST_F(UfsHeaderDlgTest, ReadFromBufferTakesTheBufferBlockAgain) {
    auto stored = Defaults();
    stored->bRefClkFreq = 3;
    stored->Partitions = 1;
    stored->Entries[0] = {700, 0, 16, 8};
    // Stored before the editor opens, so the edits that follow differ from the buffer and the read
    // has something to undo.
    PutBlock(*stored);
    auto dlg = Open(0);
    dlg->Block().bRefClkFreq = 1;
    dlg->Block().Partitions = 0;
    dlg->OnReadFromBuffer();
    EXPECT_EQ(dlg->Block().bRefClkFreq, 3);
    EXPECT_EQ(dlg->Block().Partitions, 1);
    // The stored block came from Defaults(), which knows no device, so reading again must also
    // fill in the device's fields.
    EXPECT_STREQ(dlg->Block().ProductName, "THG UFS 4M");

    // An invalid block in the buffer gives the defaults.
    std::memset(stored->Signature, 'X', 4);
    PutBlock(*stored);
    dlg->OnReadFromBuffer();
    EXPECT_STREQ(dlg->Block().Signature, "UFSHEAD");
    EXPECT_EQ(dlg->Block().bRefClkFreq, 0);
    EXPECT_EQ(dlg->Block().Partitions, 0);

    // A buffer that ends before the block: nothing changes.
    dlg->Block().bRefClkFreq = 2;
    buf.CloseMapping();
    // Too short to reach the block at 0x3E800. This differs from an invalid block: with no whole
    // block to read, the edits stay instead of giving way to the defaults.
    ASSERT_TRUE(buf.CreateMapping(0x1000));
    dlg->OnReadFromBuffer();
    EXPECT_EQ(dlg->Block().bRefClkFreq, 2);
}

// A buffer that ends inside the block, or where it starts, gives no block:
// the edits stay.
TEST_F(UfsHeaderDlgTest, ReadFromBufferNeedsTheWholeBlock) {
    for (const uint64_t size : {uint64_t{0x3E800}, uint64_t{0x40000}}) {
        SCOPED_TRACE(size);
        // Opened before the buffer is replaced, so the short buffer is met by the read and not by
        // the opening, which would answer it with defaults.
        auto dlg = Open(0);
        dlg->Block().bRefClkFreq = 2;
        dlg->Block().Partitions = 1;
        dlg->Block().Entries[0] = {628, 0, 0, 8};
        buf.CloseMapping();
        ASSERT_TRUE(buf.CreateMapping(size));
        ASSERT_TRUE(buf.FillData(0, size, kPattern));
        dlg->OnReadFromBuffer();
        EXPECT_STREQ(dlg->Block().Signature, "UFSHEAD");
        EXPECT_EQ(dlg->Block().bRefClkFreq, 2);
        EXPECT_EQ(dlg->Block().Partitions, 1);
    }
}

TEST_F(UfsHeaderDlgTest, BinaryFileRoundTrip) {
    const std::string path = env.Path("sub/UFS_Header.bin");
    std::filesystem::create_directories(env.Path("sub"));
    auto dlg = Open(0);
    dlg->Block().bRefClkFreq = 3;
    dlg->Block().Partitions = 2;
    dlg->Block().Entries[0] = {628, 0, 0, 100};
    dlg->Block().Entries[1] = {728, 1, 8, 50};
    dlg->Names().SetName(0, "system.img");
    dlg->Names().SetName(1, "userdata.img");
    // Taken before the save, so the comparison with the second editor covers every byte of the
    // block, device fields included.
    const std::string saved = Bytes(&dlg->Block(), sizeof(UfsHeader));

    desktop.saves = {path};
    // Entry 2 of the filter is the binary format, entry 1 the workbook.
    desktop.filterEntries = {2};
    dlg->OnSaveToFile();
    ASSERT_EQ(desktop.saveRequests.size(), 1u);
    EXPECT_EQ(desktop.saveRequests[0].filter, "UFS Header Excel(*.xlsx)|*.xlsx|UFS Header Binary(*.*)|*.*||");
    EXPECT_TRUE(desktop.saveRequests[0].overwritePrompt);
    EXPECT_EQ(desktop.saveRequests[0].defaultExtension, "");
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Information);
    EXPECT_EQ(desktop.boxes[0].caption, kSaved);
    // A binary save reports the bare file name, whereas a workbook save reports the full path.
    EXPECT_EQ(desktop.boxes[0].text, "UFS_Header.bin");
    EXPECT_EQ(std::filesystem::file_size(path), tvbuf::kUfsHeaderFileSize);

    // Read back into another editor, once by the filter entry and once by a
    // chooser that cannot tell the entry.
    for (int entry : {2, 0}) {
        auto other = Open(0);
        desktop.opens = {path};
        desktop.filterEntries = {entry};
        other->OnReadFromFile();
        EXPECT_TRUE(desktop.openRequests.back().mustExist);
        EXPECT_EQ(desktop.openRequests.back().filter, desktop.saveRequests[0].filter);
        EXPECT_EQ(Bytes(&other->Block(), sizeof(UfsHeader)), saved) << entry;
        EXPECT_EQ(other->Names().Name(0), "system.img");
        EXPECT_EQ(other->Names().Name(1), "userdata.img");
    }
}

TEST_F(UfsHeaderDlgTest, BinaryFilesThatAreShortInvalidOrUnsafe) {
    auto names = std::make_unique<UfsPartitionFileNames>();
    names->Clear();
    names->SetName(0, "ok.img");
    // This name and the next would lead out of the folder they are joined to. They must come back
    // empty while "ok.img" beside them survives, so one bad name does not cost the others.
    names->SetName(1, "../up.img");
    names->SetName(2, "..");
    auto valid = Defaults();
    valid->Partitions = 3;
    valid->bRefClkFreq = 3;
    auto tooMany = Defaults();
    tooMany->Partitions = 4070;
    tooMany->bRefClkFreq = 3;
    auto invalid = Defaults();
    // Signature and version stay good, so this tests the size field alone; a valid block has
    // 0xFFF8 there.
    invalid->Size = 0x1234;
    invalid->bRefClkFreq = 3;

    struct Case {
        const char* what;
        std::function<void(const std::string&)> write;
        bool changes;  // false: the editor keeps what it had
        uint16_t partitions;
        uint8_t refClk;
        std::vector<std::string> names;
    };
    // Two kinds of failure: a file that cannot supply a whole block leaves the editor as it was,
    // and a file with a block that is not valid resets it to the defaults and drops the names.
    const std::vector<Case> cases = {
        {"shorter than a block",
         [&](const std::string& p) { tvtest::WriteFile(p, Bytes(valid.get(), sizeof(UfsHeader) - 1)); }, false, 0,
         0, {}},
        {"missing", [](const std::string&) {}, false, 0, 0, {}},
        {"names that leave a folder are dropped",
         [&](const std::string& p) { ASSERT_TRUE(tvbuf::WriteUfsHeaderFile(p, *valid, *names)); }, true, 3, 3,
         {"ok.img", "", ""}},
        {"more partitions than the table holds",
         [&](const std::string& p) { ASSERT_TRUE(tvbuf::WriteUfsHeaderFile(p, *tooMany, *names)); }, true, 0, 0,
         {"", "", ""}},
        {"not a header", [&](const std::string& p) { ASSERT_TRUE(tvbuf::WriteUfsHeaderFile(p, *invalid, *names)); },
         true, 0, 0, {"", "", ""}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each case, so the "missing" case, which writes nothing, does not find a
        // file left by an earlier one.
        const std::string path = env.Path("h" + std::to_string(n++) + ".bin");
        c.write(path);
        auto dlg = Open(0);
        // The value 1 tells the outcomes apart: the files that hold a whole block carry 3 and the
        // defaults 0, so 1 can only mean that the editor kept its own block.
        dlg->Block().bRefClkFreq = 1;
        dlg->Names().SetName(0, "kept.img");
        const std::string before = Bytes(&dlg->Block(), sizeof(UfsHeader));
        desktop.opens = {path};
        desktop.filterEntries = {2};
        dlg->OnReadFromFile();
        if (!c.changes) {
            EXPECT_EQ(Bytes(&dlg->Block(), sizeof(UfsHeader)), before);
            EXPECT_EQ(dlg->Names().Name(0), "kept.img");
            continue;
        }
        EXPECT_STREQ(dlg->Block().Signature, "UFSHEAD");
        EXPECT_EQ(dlg->Block().Size, 0xFFF8);
        EXPECT_EQ(dlg->Block().Partitions, c.partitions);
        EXPECT_EQ(dlg->Block().bRefClkFreq, c.refClk);
        EXPECT_STREQ(dlg->Block().ProductName, "THG UFS 4M");
        for (size_t i = 0; i < c.names.size(); ++i) EXPECT_EQ(dlg->Names().Name(i), c.names[i]) << i;
    }
    // None of these files brings up a message box, not even the missing or the short one.
    EXPECT_TRUE(desktop.boxes.empty());
}

TEST_F(UfsHeaderDlgTest, WorkbookRoundTripThroughTheEditor) {
    const std::string path = env.Path("header.xlsx");
    auto dlg = Open(0);
    dlg->Block().bRefClkFreq = 2;
    dlg->Block().Partitions = 2;
    dlg->Block().Entries[0] = {628, 0, 0, 100};
    dlg->Block().Entries[1] = {728, 1, 8, 50};
    // A workbook stores its text as XML, where quotes and apostrophes can need escaping, so this
    // name checks that they come back unchanged.
    dlg->Names().SetName(0, "it's \"quoted\".img");
    dlg->Names().SetName(1, "userdata.img");
    const std::string saved = Bytes(&dlg->Block(), sizeof(UfsHeader));

    desktop.saves = {path};
    desktop.filterEntries = {1};
    dlg->OnSaveToFile();
    ASSERT_EQ(desktop.boxes.size(), 1u);
    EXPECT_EQ(desktop.boxes[0].kind, platform::BoxKind::Information);
    EXPECT_EQ(desktop.boxes[0].caption, kSaved);
    EXPECT_EQ(desktop.boxes[0].text, path);

    auto other = Open(0);
    desktop.opens = {path};
    desktop.filterEntries = {1};
    other->OnReadFromFile();
    EXPECT_EQ(Bytes(&other->Block(), sizeof(UfsHeader)), saved);
    EXPECT_EQ(other->Names().Name(0), "it's \"quoted\".img");
    EXPECT_EQ(other->Names().Name(1), "userdata.img");
    // The count is still 1 from the save: a successful read reports nothing.
    EXPECT_EQ(desktop.boxes.size(), 1u) << "no error box";
}

TEST_F(UfsHeaderDlgTest, ChoosersCancelledDoNothing) {
    auto dlg = Open(0);
    dlg->Block().bRefClkFreq = 1;
    const std::string before = Bytes(&dlg->Block(), sizeof(UfsHeader));
    // Nothing is scripted, so the desktop records each request and returns no path, just as a
    // cancelled chooser would.
    dlg->OnReadFromFile();
    dlg->OnSaveToFile();
    EXPECT_EQ(desktop.openRequests.size(), 1u);
    EXPECT_EQ(desktop.saveRequests.size(), 1u);
    EXPECT_EQ(Bytes(&dlg->Block(), sizeof(UfsHeader)), before);
    EXPECT_TRUE(desktop.boxes.empty());
}

TEST_F(UfsHeaderDlgTest, SaveDialogTakesItsTextsAndBoxes) {
    struct Case {
        bool optimize, clear, save;
    };
    // The last case ticks both boxes and then cancels, which must leave both result fields FALSE.
    for (const Case& c : {Case{true, false, true}, Case{false, true, true}, Case{true, true, false}}) {
        CUFSHeaderSaveDlg dlg;
        EXPECT_EQ(dlg.windowTitle(), "UFS Header Save");
        EXPECT_EQ(dlg.OptimizeText, "Buffer Size Optimize.");
        EXPECT_EQ(dlg.ClearText, "Buffer Clear.");
        EXPECT_EQ(dlg.SaveButton()->text(), "Save");
        EXPECT_EQ(dlg.CancelButton()->text(), "Cancel");
        EXPECT_TRUE(dlg.SaveButton()->isDefault());
        // Set between construction and show(), as the editor does to add its sizes and fill value;
        // the boxes take their labels from these fields by the time they are shown.
        dlg.OptimizeText = "first";
        dlg.ClearText = "second";
        dlg.show();
        EXPECT_EQ(dlg.OptimizeBox()->text(), "first");
        EXPECT_EQ(dlg.ClearBox()->text(), "second");
        EXPECT_FALSE(dlg.OptimizeBox()->isChecked());
        EXPECT_FALSE(dlg.ClearBox()->isChecked());
        dlg.OptimizeBox()->setChecked(c.optimize);
        dlg.ClearBox()->setChecked(c.clear);
        QTest::mouseClick(c.save ? dlg.SaveButton() : dlg.CancelButton(), Qt::LeftButton);
        EXPECT_EQ(dlg.result(), c.save ? QDialog::Accepted : QDialog::Rejected);
        // The result fields follow the boxes on Save alone, so a caller can read them after a
        // cancel without acting on a tick.
        EXPECT_EQ(dlg.OptimizeSize, c.save && c.optimize ? TRUE : FALSE);
        EXPECT_EQ(dlg.ClearWholeBuffer, c.save && c.clear ? TRUE : FALSE);
    }
}

// Save to Buffer with "Buffer Clear." whose writes fail part way: the fill's
// line goes to the buffer's owner, the block is not written and the save
// fails, so the editor keeps its edits.
TEST_F(UfsHeaderDlgTest, SaveToBufferAfterAFailedClearFails) {
    tvtest::RecordingHost host;
    buf.SetOwnerWindow(host.hwnd());
    // Held outside the lambdas, because prepare opens the editor and save then works on that same
    // one.
    std::unique_ptr<CUFSHeaderDlg> dlg;
    auto prepare = [&, this] {
        // Restores the pattern and opens a fresh editor, so that nothing from an earlier save
        // carries over into the next.
        ASSERT_TRUE(buf.FillData(0, kBufferSize, kPattern));
        dlg = Open(0);
        dlg->Block().Partitions = 1;
        dlg->Block().Entries[0] = {628, 0, 0, 100};
        dlg->Block().BlankData = 0x12AB;
        AnswerSave(IDOK, false, true);
    };
    auto save = [&] { return dlg->OnSaveToBuffer() ? 1 : 0; };
    // Optimize is off, so the buffer keeps its size and the expected fill runs from 0 over all of
    // kBufferSize with 0xAB, the low byte of BlankData.
    tvtest::ExpectFailedFills(host, buf, {{"Save to Buffer", prepare, save, 0, kBufferSize, 0xAB, {}, {}, false}});
    // The host is local to this test and the buffer belongs to the fixture, so the buffer must let
    // go of the window before the host is destroyed.
    buf.SetOwnerWindow(nullptr);
}

}  // namespace
