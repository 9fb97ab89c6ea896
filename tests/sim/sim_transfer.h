// Data transfers of the simulated unit: downloads (DATA_DOWNLOAD,
// NEW_DATA_DOWNLOAD, ZDAT_DOWNLOAD, NEW_ZDAT_DOWNLOAD) take the data after
// their reply, plain or as a zlib stream in 65,536-byte blocks, and answer
// DATA_SAVE; uploads (DATA_UPLOAD, ZDAT_UPLOAD) send the unit's data and read
// the control's DATA_SAVE reply. Switches lower sizes, check the sums the unit
// is told, slow the data down, stall it or cut the connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "sim_library.h"

namespace tvksim {

struct Command;
struct Request;
struct Reply;
class Output;
class Session;

struct TransferSettings {
    std::string token;
    std::string dataSave = "OK";  // result word of the DATA_SAVE reply; "silent": none
    // How the unit sums the data of a download (asked as it starts), and
    // where a download's data and their sums go once they are in.
    std::function<SumRule()> sumRule;
    std::function<void(uint64_t held, uint16_t checksum, uint16_t crc)> held;
};

// Switches of the transfers; -1 means "not set" where a number may be off.
struct TransferOptions {
    int64_t downloadSize = -1;  // SIZE answered to a download; -1: the SIZE asked
    bool checkSums = false;     // compare the CHECKSUM and CRC told with the data
    std::string uploadFile;     // data of the uploads; empty: the built-in pattern
    int64_t uploadSize = -1;    // SIZE answered to an upload; -1: asked (cut to the file)
    int64_t rate = 0;           // data bytes per second; 0: unlimited
    int64_t stallAfter = -1;    // data bytes, then no more until the switch changes
    int64_t closeAfter = -1;    // data bytes, then the connection is closed
    std::string dataFile;       // each download's data replaces this file
    std::string zdataFile;      // each compressed download's blocks, as received, replace this file
    bool sums = true;           // crc32 and byte sum of downloads (off: "-")
};

class Transfers {
public:
    Transfers(TransferSettings settings, Output& out) : settings_(std::move(settings)), out_(out) {}

    // Whether a "set" name or option belongs here: download-size, check-sums,
    // upload-file, upload-size, rate, stall-after, close-after, data-file,
    // zdata-file, sums.
    static bool Owns(const std::string& lowerName);
    // An error text, or empty once taken (only checked when !apply).
    std::string Set(const std::string& lowerName, const std::string& value, bool apply);

    // Adds the four download and the two upload commands.
    void Register(std::map<std::string, Command>& commands);

private:
    friend class Pace;
    struct Download;
    struct Upload;

    TransferOptions Options();
    Reply AnswerDownload(const Request& request, bool compressed, bool told);
    Reply AnswerUpload(const Request& request, bool compressed);
    bool Receive(Session& session, const Download& job);
    bool Send(Session& session, const Upload& job);
    bool SendDataSave(Session& session, const std::string& word);

    const TransferSettings settings_;
    Output& out_;
    std::mutex mutex_;
    std::condition_variable changed_;  // a switch changed (a stall may end)
    TransferOptions options_;           // guarded by mutex_
};

}  // namespace tvksim
