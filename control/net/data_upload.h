// The data upload: what the first connected unit holds comes into the buffer,
// raw or deflated, block by block, and is then checked like a loaded file.
// For image types whose size comes from a header, one block is fetched first,
// its header recognised and the buffer sized to the image.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "control/net/net_library.h"
#include "platform/wintypes.h"

class CMemoryMapFile;
class CTVKLibrary;
struct ConfigOptions;

namespace tvupload {

// Bytes of one received block.
constexpr uint32_t kBlockBytes = 65536;

// Texts of the upload.
inline constexpr const char* kNoImageHeader = "Can not upload data because the FAT32/MBR header not contains.";
inline constexpr const char* kImageTooBig = "The file size is bigger the buffer.";
inline constexpr const char* kCreateBufferFailed = "Create buffer failed.";
inline constexpr const char* kInflateInitFailed = "Initialization uncompression failure.";
inline constexpr const char* kInflateEndFailed = "Finalization uncompression failure.";
inline constexpr const char* kInflateFailed = "Uncompression failure.";
inline constexpr const char* kNoMassHeader = "The mass header does not exist.";
inline constexpr const char* kNoMangoHeader = "The mango header does not exist.";
inline constexpr const char* kSumsDiffer = "The calculated CRC or Checksum value is different from Header information.";

// Every how many blocks a position goes to the host.
uint64_t ProgressStep(uint64_t blockCount);
// Whether an image type's size comes from a header in the first block.
bool NeedsHeaderPreRead(uint32_t algorithm);

struct UploadContext {
    CNETLibrary& link;        // messages go to its notify window
    CMemoryMapFile& buffer;   // its library is `library`
    CTVKLibrary& library;
    ConfigOptions& options;   // CompTrans, the sums switches, BufferEnd; the units to find again
    int32_t device;           // the selected record
    std::atomic<int32_t>& runFlag;
};

class DataUpload {
public:
    explicit DataUpload(UploadContext context);
    ~DataUpload();
    DataUpload(const DataUpload&) = delete;
    DataUpload& operator=(const DataUpload&) = delete;

    // The whole command on the first unit of the link.
    BOOL Run();
    // Fetches the first block and recognises the image header in it. A
    // refusal leaves the buffer's bytes and ImageSize as they were.
    BOOL ImageHeader();
    // The raw and the deflated upload of the whole buffer, each followed by
    // CheckAfterUpload.
    BOOL Plain();
    BOOL Compressed();
    // Mass and Mango headers the image type demands, the sums, and their
    // comparison with a vendor or SMD header leading the buffer.
    BOOL CheckAfterUpload();

    // Bytes that came from the unit in the last upload.
    uint64_t ReceivedBytes() const { return received_; }

private:
    struct Transfer;

    CNETDevice* FirstUnit() const;
    BOOL Request(CNETDevice& unit, ProtocolCommand command, uint64_t asked, uint64_t& length);
    // Receives the blocks of a raw upload of `length` bytes; the header
    // pre-read keeps them in its scratch block instead of the buffer.
    BOOL ReceiveBlocks(CNETDevice& unit, uint64_t length, bool toScratch);
    BOOL SendSaveReply(CNETDevice& unit, const char* result);
    // CheckAfterUpload; after an upload of the whole buffer (`whole`) the
    // link also notes that the unit holds the buffer.
    BOOL Checked(CNETDevice& unit, bool whole);
    // Ends a transfer that left the unit's stream unread: the units are
    // connected again.
    void Reestablish();
    BOOL Stopped();
    // `error`: the socket's error of the failed receive.
    void ReportBroken(const platform::IoResult& io, int error, CNETDevice& unit, uint64_t done, uint64_t length);
    void ReportShortUpload(uint64_t length);
    void RestoreHead();
    BOOL HeaderTest();
    BOOL ResizeToImage();
    void Say(MessageKind kind, const std::string& text) const;
    void Position(uint64_t i) const;
    void Range(uint64_t total) const;

    UploadContext ctx_;
    std::unique_ptr<uint8_t[]> block_;     // staging block of the receive
    std::vector<uint8_t> head_;            // pre-read: what the unit sent
    std::vector<uint8_t> savedHead_;       // pre-read: the buffer's bytes it covers
    uint64_t savedImageSize_ = 0;
    bool headSaved_ = false;
    uint64_t received_ = 0;
};

}  // namespace tvupload
