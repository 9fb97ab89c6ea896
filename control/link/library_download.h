// Download of a unit's device library: the library version, the device list
// and the four name lists, each a reply followed by its records in bulk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "control/link/tvk_library.h"
#include "platform/socket.h"

class CNETDevice;
class CNETLibrary;

namespace tvlib {

constexpr size_t kBulkChunk = 65536;   // largest receive call of a bulk transfer
constexpr int kBulkTimeoutsAllowed = 2;  // the next time-out fails the transfer

enum class BulkStatus { Ok, Closed, TimedOut, Error };

// Receives `length` bytes in calls of at most kBulkChunk. A call that times
// out with nothing received counts as a time-out; a third one fails.
// `received` tells how many bytes arrived.
BulkStatus BulkReceive(platform::TcpSocket& socket, uint8_t* data, size_t length, size_t* received);

enum class LibraryFormat { Known, UnknownCommand, Failed };

struct LibraryVersionAnswer {
    LibraryFormat format = LibraryFormat::Failed;
    std::string version;  // with Known: the VERSION value
};

// LIBVER_REQUEST. Known for an OK reply; UnknownCommand when the unit does not
// know the request (a unit of the oldest library format); Failed otherwise.
LibraryVersionAnswer QueryLibraryVersion(const CNETLibrary& link, CNETDevice& unit);

}  // namespace tvlib

// The VERSION value of an OK reply to LIBVER_REQUEST, else "".
std::string GetLibraryVersion(const CNETLibrary& link, CNETDevice& unit);

// Each fills `records` and returns true, or returns false with `records`
// empty. Names are NUL-terminated within their fields.
bool ReceiveDeviceList(const CNETLibrary& link, CNETDevice& unit, std::vector<TVKDeviceRecord>& records);
bool ReceiveManufacturerList(const CNETLibrary& link, CNETDevice& unit, std::vector<ManufacturerRecord>& records);
bool ReceiveAdapterList(const CNETLibrary& link, CNETDevice& unit, std::vector<AdapterRecord>& records);
bool ReceivePackageList(const CNETLibrary& link, CNETDevice& unit, std::vector<PackageRecord>& records);
bool ReceivePinInfoList(const CNETLibrary& link, CNETDevice& unit, std::vector<PinInfoRecord>& records);
