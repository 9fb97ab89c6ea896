// The vendor header command of the Tarvel-P control: the dialog over a new
// or an existing header, the header written in front of the data, the sums
// afterwards and their warning.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/storage/checksum.h"
#include "control/buffer/files/load_checks.h"
#include "control/dialogs/header_info_dlg.h"
#include "platform/desktop.h"
#include "tests/tvp_control/tvp_files_fixture.h"

namespace {

using namespace tvptest;
using tvbuf::VendorField;

constexpr size_t kHeader = tvbuf::kVendorHeaderSize;
const std::vector<std::string> kWritten = {"UM_MESSAGE_REQUEST 4 Create Header ...", "UM_MESSAGE_REQUEST 5 16 -1",
                                           "UM_MESSAGE_REQUEST 5 17 -1"};
constexpr const char* kSumsDiffer =
    "UM_MESSAGE_REQUEST 1 The calculated CRC or Checksum value is different from Header information.";

std::string Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

class TvpHeader : public TvpFilesTest {
protected:
    // Answers the next header dialog: types the texts by edit id, then OK;
    // Cancel when `cancel`. Records what the dialog showed.
    void Answer(std::map<int, std::string> typed, bool cancel = false) {
        shown.reset();
        QTimer::singleShot(0, [this, typed, cancel] {
            auto* dlg = dynamic_cast<CHeaderInfo*>(QApplication::activeModalWidget());
            ASSERT_NE(dlg, nullptr);
            shown = dlg->Fields;
            if (cancel) return dlg->reject();
            for (const auto& [id, text] : typed) dlg->Edit(id)->setText(QString::fromStdString(text));
            dlg->OnOK();
            if (dlg->isVisible()) dlg->reject();  // refused: never hang
        });
    }
    // Text requests as the host logs them: boxes, questions, notices and
    // the command's own log line (not the buffer's lines on its sums).
    std::vector<std::string> TextRequests() const {
        std::vector<std::string> out;
        for (const auto& line : Lines())
            if (line.rfind("UM_MESSAGE_REQUEST", 0) == 0 &&
                (line.rfind("UM_MESSAGE_REQUEST 4 ", 0) != 0 || line == kWritten[0]))
                out.push_back(line);
        return out;
    }
    // The sums of the whole buffer as it stands.
    uint16_t BufferChecksum() {
        const uint64_t end = BufferSize() - 1;
        return static_cast<uint16_t>(
            tvbuf::CalcChecksum(ctrl->Buffer(), 0, end, ctrl->SelectedDevice, &ctrl->RunFlag));
    }
    uint16_t BufferCRC() {
        const uint64_t end = BufferSize() - 1;
        return static_cast<uint16_t>(tvbuf::CalcCRC(ctrl->Buffer(), 0, end, ctrl->SelectedDevice, &ctrl->RunFlag));
    }

    std::optional<tvbuf::VendorHeaderFields> shown;
    const std::map<int, std::string> required = {{1024, "M1"}, {1025, "KR"}, {1026, "C1"}, {1028, "Kim"},
                                                 {1030, "1.0"}};
};

// A buffer without a header: the dialog offers today's date, the host sums
// in four upper-case digits, the device name and the library's text. OK puts
// the header in front of the data; the buffer keeps the device's size, so the
// data's last 1,024 bytes give way, which the log tells with the count of
// those that were not blank; the header keeps the sums it offered, the sums
// of the whole buffer become the host sums and their difference warns.
// Cancel changes nothing.
TEST_F(TvpHeader, NewHeaderKeepsTheDeviceSize) {
    const std::string data = Noise(kBytes, 31);
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "OK");
        Select(kText);
        Fill(data);
        ctrl->HostChecksum = 0x0ABC;
        ctrl->HostCRC = 0x00F1;
        Answer(required, cancel);
        EXPECT_EQ(ctrl->SetHeader(), TRUE);
        ASSERT_TRUE(shown.has_value());
        EXPECT_EQ(tvbuf::FieldText(*shown, VendorField::Date), Today());
        EXPECT_EQ(tvbuf::FieldText(*shown, VendorField::CheckSum), "0ABC");
        EXPECT_EQ(tvbuf::FieldText(*shown, VendorField::CRCSum), "00F1");
        EXPECT_EQ(tvbuf::FieldText(*shown, VendorField::Memory), "TEXT");
        EXPECT_EQ(tvbuf::FieldText(*shown, VendorField::Etc), kLibraryText);
        EXPECT_EQ(tvbuf::FieldText(*shown, VendorField::Model), "");
        if (cancel) {
            EXPECT_TRUE(TextRequests().empty());
            EXPECT_EQ(BufferBytes(), data);
            continue;
        }
        std::vector<std::string> expected = kWritten;
        expected.push_back(kSumsDiffer);
        EXPECT_EQ(TextRequests(), expected);
        ASSERT_EQ(BufferSize(), kBytes);
        EXPECT_EQ(BufferBytes(kBytes - kHeader, kHeader), data.substr(0, kBytes - kHeader));
        const auto blank = static_cast<char>(Options().DefaultData);
        const auto written = std::count_if(data.end() - kHeader, data.end(), [blank](char b) { return b != blank; });
        ASSERT_GT(written, 0);
        EXPECT_EQ(Count("UM_MESSAGE_REQUEST 4 Vendor header: the data's last 1024 bytes were cut, " +
                        std::to_string(written) + " of them not blank."),
                  1u);
        ASSERT_TRUE(ctrl->Buffer().ReadVendorHeader());
        const tvbuf::VendorHeaderFields& header = ctrl->Buffer().VendorFields();
        EXPECT_EQ(tvbuf::FieldText(header, VendorField::Model), "M1");
        EXPECT_EQ(tvbuf::FieldText(header, VendorField::Memory), "TEXT");
        EXPECT_EQ(ctrl->HostChecksum, BufferChecksum());
        EXPECT_EQ(ctrl->HostCRC, BufferCRC());
        EXPECT_EQ(tvbuf::FieldText(header, VendorField::CheckSum), "0ABC");
        EXPECT_EQ(tvbuf::FieldText(header, VendorField::CRCSum), "00F1");
    }
}

// An existing header is rewritten in place as edited: a device name other
// than the selected one stands without a question, and sums that differ
// from the buffer's warn.
TEST_F(TvpHeader, ExistingHeaderStandsAsEdited) {
    const std::string data = Noise(kBytes - kHeader, 32);
    struct Case {
        const char* name;
        std::map<int, std::string> typed;
        bool warned;
    } cases[] = {
        {"kept texts, stale sums", {}, true},
        {"typed sums of the buffer", {}, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Select(kText);
        Fill(VendorHeaderBytes("OTHER") + data);
        if (!c.warned) {
            ctrl->Buffer().ReadVendorHeader();
            c.typed = {{1017, tvbuf::SumText(BufferChecksum())}, {1032, tvbuf::SumText(BufferCRC())}};
        }
        Forget();
        Answer(c.typed);
        EXPECT_EQ(ctrl->SetHeader(), TRUE);
        ASSERT_TRUE(shown.has_value());
        EXPECT_EQ(tvbuf::FieldText(*shown, VendorField::Memory), "OTHER");
        std::vector<std::string> expected = kWritten;
        if (c.warned) expected.push_back(kSumsDiffer);
        EXPECT_EQ(TextRequests(), expected);
        EXPECT_EQ(BufferSize(), kBytes);
        EXPECT_EQ(BufferBytes(data.size(), kHeader), data);
        ASSERT_TRUE(ctrl->Buffer().ReadVendorHeader());
        EXPECT_EQ(tvbuf::FieldText(ctrl->Buffer().VendorFields(), VendorField::Memory), "OTHER");
        EXPECT_EQ(ctrl->HostChecksum, BufferChecksum());
    }
}

// A buffer too small for a header: the error box, FALSE, the data as they
// were.
TEST_F(TvpHeader, NewHeaderThatCannotBeWritten) {
    Select(kText);
    ASSERT_TRUE(ctrl->Buffer().CreateMapping(512));
    const std::string data = Noise(512, 33);
    Fill(data);
    Forget();
    Answer(required);
    EXPECT_EQ(ctrl->SetHeader(), FALSE);
    EXPECT_EQ(TextRequests(),
              (std::vector<std::string>{kWritten[0], "UM_MESSAGE_REQUEST 0 Header info create failed."}));
    EXPECT_EQ(BufferBytes(), data);
}

}  // namespace
