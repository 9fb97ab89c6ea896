// Data and file download: the buffer or a chosen binary file to every unit.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "control/buffer/files/load_checks.h"
#include "control/buffer/base/messages.h"
#include "control/dialogs/config_dlg.h"
#include "control/core/download_checks.h"
#include "models/tarvel_w/tvw_control.h"
#include "models/tarvel_w/tvw_control_helpers.h"

namespace {

// Milliseconds the units are given between the end of the data and the start of the CRC table.
constexpr uint32_t kTableWaitMs = 1000;

constexpr const char* kVendorHeaderInFile = "Can not open the file because the samsung header contains.";

using tvdl::HeaderTest;
using tvdl::FileTest;

// The image header each pack index needs before its buffer goes out.
constexpr tvdl::HeaderRule kHeaderRules[] = {
    {43, HeaderTest::FatHeader, MK_WARNING, tvdl::kNoFatHeaderText},
    {44, HeaderTest::FatHeader, MK_WARNING, tvdl::kNoFatHeaderText},
    {45, HeaderTest::FatHeader, MK_WARNING, tvdl::kNoFatHeaderText},
    {47, HeaderTest::FatHeader, MK_WARNING, tvdl::kNoFatHeaderText},
    {48, HeaderTest::FatHeader, MK_WARNING, tvdl::kNoFatHeaderText},
    {49, HeaderTest::FatHeader, MK_WARNING, tvdl::kNoFatHeaderText},
    {250, HeaderTest::FatHeader, MK_WARNING, tvdl::kNoFatHeaderText},
    {252, HeaderTest::FatHeader, MK_WARNING, tvdl::kNoFatHeaderText},
    {251, HeaderTest::Container, MK_WARNING, tvdl::kNoGptExtFatHeaderText},
    {256, HeaderTest::Container, MK_WARNING, tvdl::kNoGptExtFatHeaderText},
    {253, HeaderTest::Container, MK_WARNING, tvdl::kNoBootGptHeaderText},
    {257, HeaderTest::Container, MK_WARNING, tvdl::kNoBootGptHeaderText},
    {270, HeaderTest::Container, MK_WARNING, tvdl::kNoBootGptHeaderText},
    {254, HeaderTest::Container, MK_WARNING, tvdl::kNoNvidiaHeaderText},
    {258, HeaderTest::Container, MK_WARNING, tvdl::kNoNvidiaHeaderText},
    {255, HeaderTest::MangoHeader, MK_ERROR, tvdl::kNoMangoHeaderText},
    {259, HeaderTest::LeadingBytes, MK_ERROR, tvdl::kNoSmdHeaderText, "EMMCSMDIMG"},
    {260, HeaderTest::LeadingBytes, MK_ERROR, tvdl::kNoSmdHeaderText, "EMMCSMDIMG"},
    {276, HeaderTest::LeadingBytes, MK_ERROR, tvdl::kNoSmdHeaderText, "EMMCSMDIMG"},
    {261, HeaderTest::Container, MK_WARNING, tvdl::kNoQ8x60HeaderText},
    {265, HeaderTest::Container, MK_WARNING, tvdl::kNoQ8x60HeaderText},
    {262, HeaderTest::LeadingBytes, MK_ERROR, tvdl::kNoSmdHeaderText, std::string_view("EMMCQCOM\0\0\0\0\0\0\0\0", 16)},
    {271, HeaderTest::LeadingBytes, MK_ERROR, tvdl::kNoSmdHeaderText, std::string_view("QCOMMSM7X27A\0\0\0\0", 16)},
};

// What a file download refuses by pack index, in the order it looks.
constexpr tvdl::FileRule kFileRules[] = {
    {40, 50, FileTest::VendorHeader, kVendorHeaderInFile},
    {46, 46, FileTest::NoMassHeader, tvdl::kNoMassInFileText},
    {43, 45, FileTest::Refused, tvdl::kNotSupportedText},
    {47, 49, FileTest::Refused, tvdl::kNotSupportedText},
    {250, 254, FileTest::Refused, tvdl::kNotSupportedText},
    {256, 258, FileTest::Refused, tvdl::kNotSupportedText},
    {261, 261, FileTest::Refused, tvdl::kNotSupportedText},
    {265, 265, FileTest::Refused, tvdl::kNotSupportedText},
    {270, 270, FileTest::Refused, tvdl::kNotSupportedText},
    {255, 255, FileTest::NoMangoHeader, tvdl::kNoMangoInFileText},
};

// Lanes leads to DownloadCRCTable and Pages to DownloadBigNANDCRCTable; None ends the download
// with the data.
enum class CrcTable { None, Lanes, Pages };

// The CRC table that follows the data of a pack index.
CrcTable TableAfterData(uint32_t pack) {
    // The ranges include both ends and leave gaps on purpose of the tests: 277 and 279 give Lanes,
    // while 278 matches nothing and falls through to None, as do 50 to 52. A new pack index gets
    // no table until it is added here.
    if ((pack >= 40 && pack <= 49) || pack == 53 || (pack >= 250 && pack <= 277) || pack == 279 || pack == 280)
        return CrcTable::Lanes;
    if ((pack >= 200 && pack <= 211) || (pack >= 220 && pack <= 222)) return CrcTable::Pages;
    return CrcTable::None;
}

// The found flag alone is not enough; with an empty list a send would reach no unit.
bool UnitsOpen(const tvusb::CUSBLibrary& units) { return units.found && !units.units.empty(); }

}  // namespace

void CTarvelWActiveXCtrl::BindDownloads() {
    dispatch_.BindByName<&CTarvelWActiveXCtrl::DownloadData>("DownloadData");
    dispatch_.BindByName<&CTarvelWActiveXCtrl::DownloadFile>("DownloadFile");
}

int32_t CTarvelWActiveXCtrl::DownloadData() {
    return SendToUnits(UnitSend::Data, [this] { return SendDownloadData(); });
}

BOOL CTarvelWActiveXCtrl::SendDownloadData() {
    if (!HasLibrary() || !SelectionHasBuffer()) return FALSE;
    const TvwDeviceRecord* record = library_->Record(SelectedDevice);
    // HasLibrary proves that the library holds records, not that SelectedDevice is the index of
    // one, so the lookup is tested by itself.
    if (!record) {
        SendRequest(MK_LOG, "Download : no device is selected.");
        return FALSE;
    }
    // Either check ends the download before any data is sent; when the sums do not hold, the
    // header is not looked at.
    if (!HostSumsHold(*library_) || !LeadingHeaderAllows(*library_, record->ManufacturerView())) return FALSE;
    if (!UnitsOpen(*units_)) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    HWND host = units_->HostWindow();
    if (host) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    // Copied from the record because it is needed again after the transfer, to choose the table.
    const uint32_t pack = record->PackIndex;
    // The rule comes back when its header is missing, and its kind decides how that is shown: pack
    // 43 without a FAT header gives a warning, pack 260 without EMMCSMDIMG an error. Both end the
    // download.
    if (const tvdl::HeaderRule* missing = tvdl::MissingImageHeader(*buffer_, SelectedDevice, pack, kHeaderRules)) {
        SendRequest(missing->kind, missing->text);
        return FALSE;
    }
    // The question needs a host window to answer it. Without one an empty buffer goes out unasked,
    // and with one only the answer No stops the download.
    if (tvdl::BufferIsEmpty(*buffer_) && host &&
        SendMessageRequest(host, MK_QUESTION, tvdl::kEmptyBufferQuestion) == IDNO)
        return FALSE;
    if (!DownloadBufferData()) return FALSE;
    // Reached only once the data is out. The table command's answer becomes the answer of the
    // whole download, so a failed table gives FALSE although the units already have the data.
    switch (TableAfterData(pack)) {
        case CrcTable::Lanes:
            units_->Wait(kTableWaitMs);
            return DownloadCRCTable();
        case CrcTable::Pages:
            units_->Wait(kTableWaitMs);
            return DownloadBigNANDCRCTable();
        case CrcTable::None: break;
    }
    return TRUE;
}

BOOL CTarvelWActiveXCtrl::ChooseDownloadFile(std::string& path) {
    if (!HasLibrary()) return FALSE;
    HWND host = units_->HostWindow();
    if (host) SendMessage(host, UM_OPERATION_STATE, kOperationStart, 0);
    const TvwDeviceRecord* record = library_->Record(SelectedDevice);
    if (!record) {
        SendRequest(MK_LOG, "Download File : no device is selected.");
        return FALSE;
    }
    // Bit 0 is binary and hexadecimal text; the others JEDEC, POF and PRG.
    if (record->FileFamily != 0 && (record->FileFamily & 1) == 0) {
        // A mask of 6 ends here, since bit 0 is clear; 7 passes, and so does 0, which names no
        // family at all.
        SendRequest(MK_LOG, "Download File : the device takes JEDEC, POF or PRG files, not a binary file.");
        return FALSE;
    }
    const ConfigOptions& options = Config().Options();
    // The dialog can change this index. The size check below applies to filter 1 alone, and not
    // even there when OverSizeFileLoad is set.
    int filterIndex = 1;
    const std::optional<std::string> chosen = tvdl::ChooseDownloadFile(host, options, &filterIndex);
    if (!chosen) return FALSE;
    // Comes before the size, content and header checks because they all need to look at the file.
    if (!tvusb::DownloadFileReadable(*units_, *chosen)) return FALSE;
    if (filterIndex == 1 && !options.OverSizeFileLoad &&
        !tvdl::FileSizeAccepted(host, *chosen, tvw::DeviceBufferBytes(*record)))
        return FALSE;
    if (!tvdl::IsBinaryFile(*chosen)) {
        SendRequest(MK_LOG, "Download File : " + *chosen + " is hexadecimal text, not a binary file.");
        return FALSE;
    }
    // Rows are tried in table order and their ranges can overlap. For pack 44 the vendor header
    // row (40 to 50) comes first, so a file with that header gets its text; another file goes on
    // to the 43 to 45 row and is refused as not supported.
    if (const tvdl::FileRule* refused = tvdl::RefusedDownloadFile(*chosen, record->PackIndex, kFileRules)) {
        SendRequest(MK_WARNING, refused->text);
        return FALSE;
    }
    // Written only after every check has passed, so a refusal leaves the caller's string as it
    // was.
    path = *chosen;
    return TRUE;
}

int32_t CTarvelWActiveXCtrl::DownloadFile() {
    return SendToUnits(UnitSend::File, [this] { return SendDownloadFile(); });
}

BOOL CTarvelWActiveXCtrl::SendDownloadFile() {
    if (!HasLibrary()) return FALSE;
    std::string path;
    if (!ChooseDownloadFile(path)) return FALSE;
    // Tested after the dialog has closed, so the answer holds for the moment of sending, however
    // long the choice took.
    if (!UnitsOpen(*units_)) {
        SendRequest(MK_WARNING, values_.textNotFound);
        return FALSE;
    }
    return tvusb::DownloadFileInBufferPlace(Transfer(), path);
}
