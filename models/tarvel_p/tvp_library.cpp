/*
 * Fits the shared USB device list to 140-byte records, both for library files read from disk and
 * for lists delivered by a unit.
 */
#include "models/tarvel_p/tvp_library.h"

#include <string>
#include <vector>

#include "models/tarvel_p/tarvel_p_values.h"

CTVPLibrary::CTVPLibrary() : CTVPLibrary(TarvelPValues()) {}

CTVPLibrary::CTVPLibrary(const ModelValues& values)
    : UsbDeviceList(values, {.keepListWhenUnread = true, .keepTrailerWhenNone = true}) {}

BOOL CTVPLibrary::LoadSelectFile(int32_t index) {
    return LoadListFile(index, [this](const std::vector<uint8_t>& bytes) {
        // 139 bytes are refused here; from 140 on, the full length goes to TakeStoredRecords,
        // bytes behind the records included.
        if (bytes.size() < tvplib::kRecordSize)
            return Fail("Library file refused: " + std::to_string(bytes.size()) + " bytes, shorter than one record.");
        return TakeStoredRecords(bytes.data(), bytes.size());
    });
}

size_t CTVPLibrary::UnitRecordSize(uint16_t, std::string&) const {
    // The units deliver only 140-byte records, whatever kind they report.
    return tvplib::kRecordSize;
}
