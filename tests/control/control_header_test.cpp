// The header command: dialog, device question, header written in front of the
// data, and the sums checked against it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "control/buffer/formats/vendor_header.h"
#include "control/dialogs/header_info_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "control/buffer/base/messages.h"
#include "control/core/model_values.h"
#include "platform/desktop.h"
#include "tests/control/control_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

using Bytes = std::vector<uint8_t>;
using tvbuf::VendorField;
// Runs the SetHeader member through dispatch with its modal dialog answered by a timer, then
// compares the buffer, the stored header fields and the host's requests with expected values. A
// test loads the library tables, fills the buffer, queues the dialog's answer and only then
// invokes the member, since that call blocks while the dialog is open. SumText and CrcText compute
// the expected sums independently of the control.
constexpr size_t kSize = 4096;
constexpr size_t kHeader = tvbuf::kVendorHeaderSize;

// One device under one maker, with the checksum range covering the whole buffer, 0 to 4095. The
// records start zeroed and the copies leave out the last byte, so the names stay terminated.
TVKLibraryTables Tables() {
    TVKDeviceRecord r{};
    std::strncpy(r.Name, "MX25L8005", sizeof r.Name - 1);
    r.Algorithm = 1;
    r.Size = kSize;
    r.Width = 8;
    r.ChecksumStart = 0;
    r.ChecksumEnd = kSize - 1;
    r.PinInfo = -1;
    TVKLibraryTables t;
    t.Devices.push_back(r);
    ManufacturerRecord m{};
    std::strncpy(m.Name, "MACRONIX", sizeof m.Name - 1);
    t.Manufacturers.push_back(m);
    return t;
}

// The bytes run 3, 10, 17 and so on, and take each of the 256 values once before they repeat.
Bytes Data() {
    Bytes b(kSize);
    for (size_t i = 0; i < kSize; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

// The sums of a buffer that starts with a vendor header, from their
// definition: the header counts as 1,024 bytes of 0xFF in the checksum and is
// fed as such after the data to the CRC.
std::string SumText(const Bytes& image) {
    // The header's share is 1024 * 255 = 0x3FC00. For Data() the 3072 bytes behind the header add
    // 391680, which makes 0x9F600 and the text "F600". The image must be at least a header long;
    // what its header bytes hold does not matter.
    uint32_t sum = 1024 * 255;
    for (size_t i = kHeader; i < image.size(); ++i) sum += image[i];
    Bytes fed(image.begin() + kHeader, image.end());
    fed.insert(fed.end(), kHeader, 0xFF);
    char text[8];
    std::snprintf(text, sizeof text, "%04X", sum & 0xFFFF);
    return text;
}
std::string CrcText(const Bytes& image) {
    Bytes fed(image.begin() + kHeader, image.end());
    fed.insert(fed.end(), kHeader, 0xFF);
    char text[8];
    // zlib inverts the start value, so 0xFFFFFFFF makes the register begin at 0, and it inverts
    // the result again at the end. Only the low 16 bits are kept.
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(crc32_z(0xFFFFFFFFul, fed.data(), fed.size()) & 0xFFFF));
    return text;
}

class ControlHeaderTest : public tvtest::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        if (HasFatalFailure()) return;
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->RunFlag = 1;
    }

    // Maps the buffer to exactly the size of the image, and clears the host last, so that
    // Requests() shows only what the command sends.
    void Fill(const Bytes& image) {
        ASSERT_TRUE(ctrl->Buffer().CreateMapping(image.size()));
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, image.data(), image.size()));
        host.clear();
    }
    Bytes Contents() {
        Bytes out(ctrl->Buffer().BufferSize());
        EXPECT_TRUE(ctrl->Buffer().ReadData(0, out.data(), out.size()));
        return out;
    }
    // The text requests the host got (kinds 0 to 5), as the host logs them.
    std::vector<std::string> Requests() {
        std::vector<std::string> out;
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST) out.push_back(tvtest::RecordingHost::Format(m));
        return out;
    }
    // Checks that the dispatch call itself succeeded and turns the member's boolean result into
    // TRUE or FALSE.
    int32_t Invoke() {
        Variant result;
        EXPECT_EQ(ctrl->Invoke(dispid_k::SetHeader, nullptr, 0, &result), S_OK);
        return result.boolVal() ? TRUE : FALSE;
    }
    // Answers the next header dialog: types the texts by edit id, then OK;
    // Cancel when `cancel`. Records what the dialog showed.
    void Answer(std::map<int, std::string> typed, bool cancel = false) {
        // Fires only once an event loop runs, which is the dialog's own loop inside Invoke(), so
        // Answer must be called first. The texts are captured by value because Answer has returned
        // by then.
        QTimer::singleShot(0, [this, typed, cancel] {
            auto* dlg = dynamic_cast<CHeaderInfo*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            // Copied before any typing, so `shown` holds what the control offered.
            shown = dlg->Fields;
            if (cancel) return dlg->reject();
            for (const auto& [id, text] : typed) dlg->Edit(id)->setText(QString::fromStdString(text));
            dlg->OnOK();
            if (dlg->isVisible()) dlg->reject();  // refused: never hang
        });
    }
    tvbuf::VendorHeaderFields shown{};
};

TEST_F(ControlHeaderTest, WithoutLibraryNothingOpens) {
    int dialogs = 0;
    // Counts dialogs and answers them at once, so an unexpected one fails the test instead of
    // blocking it. The base TearDown removes the hook.
    platform::SetModalHook([&](const std::string&) -> std::optional<int> {
        ++dialogs;
        return IDOK;
    });
    Fill(Data());
    EXPECT_EQ(Invoke(), FALSE);
    EXPECT_EQ(dialogs, 0);
    EXPECT_EQ(Contents(), Data());
}

TEST_F(ControlHeaderTest, NewHeaderGoesInFrontOfTheData) {
    ctrl->Library().SetTables(Tables());
    std::strcpy(ctrl->Library().LibraryVersion, "LIB 2.31");
    const Bytes data = Data();
    // Expected buffer: 1024 bytes for the header, then the first 3072 data bytes. The size stays
    // 4096, so the last 1024 bytes fall off.
    Bytes moved(kHeader, 0);  // the data behind a header, the tail cut off
    moved.insert(moved.end(), data.begin(), data.end() - kHeader);
    const std::vector<std::string> written = {"UM_MESSAGE_REQUEST 4 Create Header ...", "UM_MESSAGE_REQUEST 5 16 -1",
                                              "UM_MESSAGE_REQUEST 5 17 -1"};
    const std::string warning =
        "UM_MESSAGE_REQUEST 1 The calculated CRC or Checksum value is different from Header information.";
    const std::map<int, std::string> required = {{1024, "M1"}, {1025, "KR"}, {1026, "C1"}, {1028, "Kim"}, {1030, "1.0"}};
    // Insert does not replace a key that is already there, so the texts given in `more` win over
    // the required ones.
    auto with = [&](std::map<int, std::string> more) {
        more.insert(required.begin(), required.end());
        return more;
    };

    struct Case {
        const char* name;
        std::map<int, std::string> typed;
        bool cancel;
        std::vector<std::string> requests;
        const char* checksum;  // stored in the header; null: the sums of the moved data
        const char* crc;
    } cases[] = {
        {"cancel leaves the buffer alone", {}, true, {}, nullptr, nullptr},
        {"offered sums become those of the moved data", required, false, written, nullptr, nullptr},
        {"typed sums stay, with the warning", with({{1017, "beef"}, {1032, "0"}}), false,
         {written[0], written[1], written[2], warning}, "BEEF", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fill(data);
        // These sums are offered in the dialog as "1234" and "ABCD". Left untouched, they are
        // replaced by the sums of the moved data on OK; typed ones are stored as typed, in upper
        // case and without padding, so "beef" becomes "BEEF" and "0" stays "0".
        ctrl->Buffer().SetBufferChecksum(0x1234);  // left from an earlier computation
        ctrl->Buffer().SetBufferCRC(0xABCD);
        Answer(c.typed, c.cancel);
        // A cancelled dialog also returns TRUE; only the unchanged buffer and the empty request
        // list tell it apart.
        EXPECT_EQ(Invoke(), TRUE);
        EXPECT_EQ(tvbuf::FieldText(shown, VendorField::CheckSum), "1234");
        EXPECT_EQ(tvbuf::FieldText(shown, VendorField::CRCSum), "ABCD");
        EXPECT_EQ(tvbuf::FieldText(shown, VendorField::Memory), "MX25L8005");
        EXPECT_EQ(tvbuf::FieldText(shown, VendorField::Etc), "LIB 2.31");
        EXPECT_EQ(tvbuf::FieldText(shown, VendorField::Date).size(), 10u);  // YYYY-MM-DD
        EXPECT_EQ(Requests(), c.requests);
        const Bytes after = Contents();
        if (c.cancel) {
            EXPECT_EQ(after, data);
            continue;
        }
        EXPECT_TRUE(std::equal(after.begin() + kHeader, after.end(), moved.begin() + kHeader));
        // Parses the header again from the buffer, so the fields checked below come from the bytes
        // written there.
        ASSERT_EQ(ctrl->Buffer().ReadVendorHeader(), TRUE);
        const tvbuf::VendorHeaderFields& header = ctrl->Buffer().VendorFields();
        EXPECT_EQ(tvbuf::FieldText(header, VendorField::Model), "M1");
        EXPECT_EQ(tvbuf::FieldText(header, VendorField::CheckSum), c.checksum ? c.checksum : SumText(after));
        EXPECT_EQ(tvbuf::FieldText(header, VendorField::CRCSum), c.crc ? c.crc : CrcText(after));
    }

    // A buffer too small for a header: the error, FALSE.
    Fill(Bytes(512, 0x5A));
    // The dialog still opens and is accepted; the failure comes after the "Create Header" request,
    // as 512 bytes cannot hold a header of 1024. The buffer must stay as it was.
    Answer(required);
    EXPECT_EQ(Invoke(), FALSE);
    EXPECT_EQ(Requests(), (std::vector<std::string>{written[0], "UM_MESSAGE_REQUEST 0 Header info create failed."}));
    EXPECT_EQ(Contents(), Bytes(512, 0x5A));
}

TEST_F(ControlHeaderTest, DeviceQuestionOnAnExistingHeader) {
    ctrl->Library().SetTables(Tables());
    const std::string question =
        "UM_MESSAGE_REQUEST 3 The device is different from Header information.\r\nChanged the device of header "
        "information?";
    // The question depends on whether the header's memory name equals the selected device,
    // MX25L8005. An empty answer list goes with the cases where no question is expected.
    struct Case {
        const char* name;
        const char* memory;  // in the header before
        std::deque<int> answers;
        bool rightSums;      // the header records the sums of its data
        bool asked;
        const char* memoryAfter;
    } cases[] = {
        {"Yes takes the selected device", "OTHER", {IDYES}, true, true, "MX25L8005"},
        {"No keeps the header's device", "OTHER", {IDNO}, true, true, "OTHER"},
        {"same device: no question", "MX25L8005", {}, true, false, "MX25L8005"},
        {"stale sums: the warning only", "MX25L8005", {}, false, false, "MX25L8005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = Data();
        tvbuf::VendorHeaderFields fields{};
        // Gives these fields a text, so that the dialog can be accepted with only one of them
        // retyped.
        for (VendorField f : {VendorField::Model, VendorField::Country, VendorField::Customer, VendorField::Date,
                              VendorField::Manager, VendorField::Version})
            tvbuf::SetFieldText(fields, f, "x");
        tvbuf::SetFieldText(fields, VendorField::Memory, c.memory);
        // The sums may be taken before the header is copied in, because both helpers skip the
        // first 1024 bytes. "0001" cannot match the real checksum "F600", which brings the
        // warning.
        tvbuf::SetFieldText(fields, VendorField::CheckSum, c.rightSums ? SumText(image) : "0001");
        tvbuf::SetFieldText(fields, VendorField::CRCSum, c.rightSums ? CrcText(image) : "0002");
        const auto header = tvbuf::EncodeVendorHeader(fields);
        std::copy(header.begin(), header.end(), image.begin());
        Fill(image);
        // Must be set before Invoke(), which asks the host while it runs.
        host.ScriptAnswers(c.answers);
        Answer({{1028, "Lee"}});

        EXPECT_EQ(Invoke(), TRUE);
        EXPECT_EQ(tvbuf::FieldText(shown, VendorField::Memory), c.memory);  // the dialog edits the header's fields
        std::vector<std::string> expected;
        if (c.asked) expected.push_back(question);
        expected.insert(expected.end(), {"UM_MESSAGE_REQUEST 4 Create Header ...", "UM_MESSAGE_REQUEST 5 16 -1",
                                         "UM_MESSAGE_REQUEST 5 17 -1"});
        if (!c.rightSums)
            expected.push_back(
                "UM_MESSAGE_REQUEST 1 The calculated CRC or Checksum value is different from Header information.");
        EXPECT_EQ(Requests(), expected);
        const Bytes after = Contents();
        // With a header already present the data keep their place; only the first 1024 bytes are
        // rewritten.
        EXPECT_TRUE(std::equal(after.begin() + kHeader, after.end(), image.begin() + kHeader));  // data stay
        ASSERT_EQ(ctrl->Buffer().ReadVendorHeader(), TRUE);
        EXPECT_EQ(tvbuf::FieldText(ctrl->Buffer().VendorFields(), VendorField::Memory), c.memoryAfter);
        EXPECT_EQ(tvbuf::FieldText(ctrl->Buffer().VendorFields(), VendorField::Manager), "Lee");
    }
}

}  // namespace
