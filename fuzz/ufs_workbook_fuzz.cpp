// Reads arbitrary workbooks as the UFS header editor does.
//
// Input: with the first byte even, the rest is split at NUL bytes into the
// shared strings and the four sheets of a workbook whose other parts are
// well-formed, stored in a zip made here; with it odd, the rest is the file
// itself. Checks after each run: the partition count stays within the table;
// every name slot is empty or a plain name that keeps its NUL; a workbook
// that loads saves, and its saved copy loads back to the same block and names.
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "control/buffer/ufs/ufs_texts.h"
#include "control/dialogs/workbook/ufs_workbook.h"
#include "fuzz/fuzz_support.h"

using fuzz::g_folder;
using fuzz::g_input;

namespace {

constexpr std::string_view kWorkbook =
    "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
    "<sheet name=\"UFSHeader\" sheetId=\"1\" r:id=\"rId1\"/>"
    "<sheet name=\"DeviceDescriptor\" sheetId=\"2\" r:id=\"rId2\"/>"
    "<sheet name=\"UnitDescriptor\" sheetId=\"3\" r:id=\"rId3\"/><sheet name=\"PartitionTable\" sheetId=\"4\" "
    "r:id=\"rId4\"/></sheets></workbook>";
constexpr std::string_view kRelationships =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"w\" Target=\"worksheets/sheet1.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"w\" Target=\"/xl/worksheets/sheet2.xml\"/>"
    "<Relationship Id=\"rId3\" Type=\"w\" Target=\"./worksheets/sheet3.xml\"/>"
    "<Relationship Id=\"rId4\" Type=\"w\" Target=\"worksheets/../worksheets/sheet4.xml\"/>"
    "<Relationship Id=\"rId5\" Type=\"x/sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>";

bool AddEntry(zipFile zip, const char* name, std::string_view data) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, 0, 0) != ZIP_OK) return false;
    const bool ok = zipWriteInFileInZip(zip, data.data(), static_cast<unsigned>(data.size())) == ZIP_OK;
    return zipCloseFileInZip(zip) == ZIP_OK && ok;
}

void WriteWorkbook(std::string_view parts) {
    zipFile zip = zipOpen(g_input.c_str(), APPEND_STATUS_CREATE);
    if (!zip) std::abort();
    const char* names[] = {"xl/sharedStrings.xml", "xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml",
                           "xl/worksheets/sheet3.xml", "xl/worksheets/sheet4.xml"};
    bool ok = AddEntry(zip, "xl/workbook.xml", kWorkbook) &&
              AddEntry(zip, "xl/_rels/workbook.xml.rels", kRelationships);
    for (const char* name : names) {
        const size_t end = std::min(parts.find('\0'), parts.size());
        ok = ok && AddEntry(zip, name, parts.substr(0, end));
        parts.remove_prefix(std::min(end + 1, parts.size()));
    }
    if (zipClose(zip, nullptr) != ZIP_OK || !ok) std::abort();
}

void CheckNames(const tvbuf::UfsPartitionFileNames& names) {
    for (const auto& slot : names.Slots) {
        const size_t length = strnlen(slot, sizeof slot);
        if (length == sizeof slot) std::abort();
        if (length > 0 && !tvbuf::IsPlainFileName(std::string_view(slot, length))) std::abort();
    }
}

}  // namespace

// The header blocks and name tables of every run, made once (each is larger
// than a run's other work).
tvbuf::UfsHeader* g_block = nullptr;
tvbuf::UfsPartitionFileNames* g_names = nullptr;
tvbuf::UfsHeader* g_again = nullptr;
tvbuf::UfsPartitionFileNames* g_againNames = nullptr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SetUp("input.xlsx");
    g_block = new tvbuf::UfsHeader();
    g_names = new tvbuf::UfsPartitionFileNames();
    g_again = new tvbuf::UfsHeader();
    g_againNames = new tvbuf::UfsPartitionFileNames();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        WriteWorkbook(rest);
    else
        fuzz::WriteInput(std::string(rest));

    tvbuf::UfsHeader* const block = g_block;
    tvbuf::UfsPartitionFileNames* const names = g_names;
    std::memset(block, 0x5A, sizeof *block);
    names->Clear();
    const BOOL loaded = tvbuf::LoadUfsWorkbook(g_input, *block, *names);
    if (block->Partitions > tvbuf::kUfsMaxPartitions && block->Partitions != 0x5A5A) std::abort();
    CheckNames(*names);
    if (!loaded) return 0;
    if (block->Partitions > tvbuf::kUfsMaxPartitions) std::abort();

    const std::string copy = g_folder + "/copy.xlsx";
    if (!tvbuf::SaveUfsWorkbook(copy, *block, *names)) std::abort();
    tvbuf::UfsHeader* const again = g_again;
    tvbuf::UfsPartitionFileNames* const againNames = g_againNames;
    std::memset(again, 0xA5, sizeof *again);
    againNames->Clear();
    if (!tvbuf::LoadUfsWorkbook(copy, *again, *againNames)) std::abort();
    unlink(copy.c_str());
    // What the copy carries: the header, the units and the entries below the count.
    const size_t carried = tvbuf::kUfsHeadBytes + block->Partitions * sizeof(tvbuf::UfsPartitionEntry);
    if (std::memcmp(block, again, carried) != 0) std::abort();
    for (size_t i = 0; i < block->Partitions; ++i)
        if (names->Name(i) != againNames->Name(i)) std::abort();
    return 0;
}
