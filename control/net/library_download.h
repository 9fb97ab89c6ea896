// Download of a unit's device library: the library version, the device list
// and the four name lists, each a reply followed by its records in bulk.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "control/core/tvk_library.h"
#include "platform/socket.h"

class CNETDevice;
class CNETLibrary;

namespace tvlib {

constexpr size_t kBulkChunk = 65536;   // largest receive call of a bulk transfer
constexpr int kBulkTimeoutsAllowed = 2;  // the next time-out fails the transfer

// What ends a bulk transfer besides its bytes and the socket.
struct BulkLimits {
    const std::atomic<int32_t>* runFlag = nullptr;  // 0 stops the transfer; null: not tested
    int floorMs = 60000;                             // the whole transfer may take this long
    uint32_t minBytesPerSecond = 4096;               // and one second more per this many bytes
    int pollMs = 100;                                // the run flag is tested at least this often
};

// Milliseconds a transfer of `length` bytes may take: the floor plus the
// time of `length` bytes at the minimum rate.
uint64_t BulkDeadlineMs(size_t length, const BulkLimits& limits);

enum class BulkStatus { Ok, Closed, TimedOut, Error, Stopped, Overdue };

// Receives `length` bytes in calls of at most kBulkChunk, testing the run flag
// and the deadline between receives. A receive time-out (the socket's, with
// not one byte arriving) is borne twice; the third fails. `received` tells
// how many bytes arrived.
BulkStatus BulkReceive(platform::TcpSocket& socket, uint8_t* data, size_t length, size_t* received,
                       const BulkLimits& limits = {});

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
// empty. A run flag that reads 0 during the records stops the transfer.
bool ReceiveDeviceList(const CNETLibrary& link, CNETDevice& unit, std::vector<TVKDeviceRecord>& records,
                       const std::atomic<int32_t>* runFlag = nullptr);
bool ReceiveManufacturerList(const CNETLibrary& link, CNETDevice& unit, std::vector<ManufacturerRecord>& records,
                             const std::atomic<int32_t>* runFlag = nullptr);
bool ReceiveAdapterList(const CNETLibrary& link, CNETDevice& unit, std::vector<AdapterRecord>& records,
                        const std::atomic<int32_t>* runFlag = nullptr);
bool ReceivePackageList(const CNETLibrary& link, CNETDevice& unit, std::vector<PackageRecord>& records,
                        const std::atomic<int32_t>* runFlag = nullptr);
bool ReceivePinInfoList(const CNETLibrary& link, CNETDevice& unit, std::vector<PinInfoRecord>& records,
                        const std::atomic<int32_t>* runFlag = nullptr);
