// The vendor header command of the controls: the header dialog over the
// header at the buffer start (or a new one), the header written in front of
// the data and the sums checked against it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/formats/vendor_header.h"

struct VendorHeaderCommand {
    CMemoryMapFile& buffer;
    std::string deviceName;   // of the selected device
    std::string libraryText;  // Etc of a new header
    uint64_t sumStart = 0;    // range of the sums (inclusive)
    uint64_t sumEnd = 0;
    int32_t device = 0;       // the selected record of the buffer's library
    const tvbuf::RunFlag* run = nullptr;
    // Shows the dialog over the fields; the answer (IDOK or another).
    std::function<int(tvbuf::VendorHeaderFields&)> dialog;
    // A message to the host: boxes, the question (IDYES or IDNO), log lines.
    std::function<LRESULT(MessageKind, const char*)> report;
    // An existing header naming another device asks whether it takes the
    // selected one; otherwise its device stands as edited.
    bool askDeviceChange = true;
    // The sums a new header offers; none: the buffer's last computed ones.
    std::optional<uint16_t> offeredChecksum = std::nullopt;
    std::optional<uint16_t> offeredCRC = std::nullopt;
    // The sums cover the whole buffer as the write left it instead of
    // sumStart..sumEnd.
    bool sumsWholeBuffer = false;
    // A new header whose offered sums were kept as they were is written
    // again with the sums of the data behind it; otherwise it keeps them and
    // their difference warns.
    bool restampKeptSums = true;
    // The byte of unwritten buffer bytes (the buffer's default data).
    std::optional<uint8_t> blank = std::nullopt;
};

// TRUE also after Cancel; FALSE when the header could not be written.
BOOL RunVendorHeaderCommand(const VendorHeaderCommand& c);
