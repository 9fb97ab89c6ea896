// Loads arbitrary bytes as the device list file of a USB model (Tarvel-W, or
// Tarvel-P with LIST_P), through the list's own file load, into one list kept
// from run to run; the Tarvel-W list also takes the input as 140-byte records
// to convert.
//
// Each run starts from a list that holds an earlier version text.
//
// Checks after each run: a refusal leaves one zeroed record, count 0 and a
// reason; a load holds every whole record of the file, normalised widths, a
// view for each, and lookups and export lines that agree with the records.
// The version is the trailer when 17 bytes follow the records; without them
// the Tarvel-W list clears it and the Tarvel-P list keeps the earlier one and
// says so.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"

#ifdef LIST_P
#include "models/tarvel_p/tvp_library.h"
using Library = CTVPLibrary;
using Rec = TvpDeviceRecord;
constexpr bool kKeepsVersion = true;
#else
#include "models/tarvel_w/tvw_library.h"
using Library = CTVWLibrary;
using Rec = TvwDeviceRecord;
constexpr bool kKeepsVersion = false;
#endif

namespace {

Library* g_list = nullptr;
// Sixteen characters: a trailer as long as it can be.
constexpr char kEarlierVersion[tvusb::kListTrailerSize] = "TVX-EARLIER-0017";

void CheckList(const Library& list, bool loaded) {
    if (!loaded) {
        if (list.count != 0 || list.records.size() != 1 || list.DeviceCount() != 0 || list.LastError().empty() ||
            list.GetLibVer() != "" || list.View(0) || list.Record(0) || list.ManufacturerCount() != 0)
            std::abort();
        return;
    }
    if (list.count == 0 || list.records.size() != list.count || list.DeviceCount() != static_cast<int32_t>(list.count))
        std::abort();
    if (list.GetLibVer().size() >= tvusb::kListTrailerSize) std::abort();
    for (uint32_t i = 0; i < list.count; ++i) {
        const Rec* r = list.Record(static_cast<int32_t>(i));
        const DeviceView* v = list.View(static_cast<int32_t>(i));
        if (!r || !v) std::abort();
        if (r->Width != 1 && r->Width != 8 && r->Width != 16 && r->Width != 32) std::abort();
        if (v->Width != r->Width || v->Size != r->Size) std::abort();
        const char* maker = list.ManufacturerName(v->Manufacturer);
        if (!maker || r->ManufacturerView() != maker) std::abort();
        const std::string line = tvusb::ListDeviceLine(*r, static_cast<int32_t>(i));
        if (line.size() < 2 || line.substr(line.size() - 2) != "\r\n") std::abort();
        if (i < 4) {
            const int32_t found = list.FindDevice(std::string(r->ManufacturerView()), std::string(r->NameView()));
            if (found < 0 || found > static_cast<int32_t>(i)) std::abort();
            const int32_t byPack = list.FindByPackIndex(r->PackIndex, r->DeviceNumber);
            if (byPack < 0 || byPack > static_cast<int32_t>(i)) std::abort();
        }
    }
    if (list.Record(static_cast<int32_t>(list.count)) || list.View(static_cast<int32_t>(list.count))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::SetUp("unused.dat");
    g_list = new Library();
    fuzz::g_input = g_list->CacheFilePath(-1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Library& list = *g_list;
    std::memcpy(list.trailer, kEarlierVersion, sizeof list.trailer);
    fuzz::WriteInput(std::string(reinterpret_cast<const char*>(data), size));
    const bool loaded = list.LoadSelectFile(-1) != FALSE;
    CheckList(list, loaded);
    if (loaded) {
        // Every whole record is taken, the trailer only with 17 bytes behind them.
#ifdef LIST_P
        const size_t recordSize = tvplib::kRecordSize;
#else
        const bool v2 = size >= tvwlib::kRecordSize && std::memcmp(data, "VER2", 4) == 0 && data[4] == 0;
        const size_t recordSize = v2 ? tvwlib::kRecordSize : tvwlib::kV1RecordSize;
#endif
        if (list.count != size / recordSize) std::abort();
        const size_t rest = size % recordSize;
        const bool hasTrailer = rest >= tvusb::kListTrailerSize;
        const char* at = reinterpret_cast<const char*>(data) + size - rest;
        const std::string expected = hasTrailer      ? std::string(at, strnlen(at, tvusb::kListTrailerSize - 1))
                                     : kKeepsVersion ? std::string(kEarlierVersion)
                                                     : std::string();
        if (list.GetLibVer() != expected) std::abort();
        // A kept version is said; a list taken whole says nothing.
        if (list.LastError().empty() == (kKeepsVersion && !hasTrailer)) std::abort();
    }
#ifndef LIST_P
    CheckList(list, list.ConvertV1Records(data, size) != FALSE);
#endif
    return 0;
}
