// Sending data to the programmer units: the buffer (plain or deflated) and a
// chosen binary file in the buffer's place. The plain sending runs one thread
// per unit that streams the file straight from the page cache to the socket;
// the calling thread watches them and reports progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "control/buffer/base/messages.h"
#include "control/core/download_checks.h"
#include "control/net/net_library.h"
#include "platform/wintypes.h"

class CMemoryMapFile;
class CTVKLibrary;
class DeviceCatalog;
struct ConfigOptions;
struct DeviceView;

namespace tvdl {

constexpr uint64_t kBlockBytes = 65536;        // progress unit and compressed block
constexpr uint64_t kPieceBytes = 10485760;     // one piece of a send thread
constexpr uint32_t kBlocksPerPiece = 160;

// Oldest protocol text that takes the requests with checksum and CRC.
constexpr const char* kNewRequestProtocol = "PVer-1.1";

// What a download works with; all references outlive the call.
struct DownloadContext {
    CNETLibrary& link;
    CMemoryMapFile& buffer;
    const CTVKLibrary& library;
    int32_t selectedDevice;
    ConfigOptions& options;
    std::atomic<int32_t>& runFlag;
    SendTimings timings;
};

// The checks of the buffer against the selected device, the empty-buffer
// question, then the plain or the compressed method.
BOOL DownloadData(DownloadContext& c);
// Before an operation that programs or verifies the units' data: FALSE, with
// a line that names the units, while one holds data other than the buffer's
// by what the link knows (a download that did not reach it whole, one that
// did not ask it at all, or a buffer that changed after its data went out).
BOOL UnitsHoldBuffer(DownloadContext& c, const char* operation);
BOOL DownloadPlain(DownloadContext& c);
BOOL DownloadCompressed(DownloadContext& c);

// File download: the dialog and its checks (interactive, `silentPath` null)
// or the silent checks of the given path, then the file is sent to every
// unit in the buffer's place. The buffer is not touched.
BOOL SendFileToProgrammers(DownloadContext& c, const std::string* silentPath);
BOOL SelectDownloadFile(DownloadContext& c, std::string& path);
BOOL CheckDownloadFile(DownloadContext& c, const std::string& path);

}  // namespace tvdl
