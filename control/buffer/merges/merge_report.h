// "Merge.txt", the report the PIT, MD5 and TAR merges write beside the PIT file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tvbuf {

struct MergeReportInput {
    std::string equipmentLine;           // "Select Equipment : ... \r\n" of the model
    std::string deviceName;
    uint16_t checksum = 0;
    uint16_t crc = 0;
    std::array<std::string, 18> paths;   // PIT, MD5, Binary 1 to 16; listed up to the first empty one
    bool crLf = false;                   // "\r\n" written as it stands, not as CR CR LF
};

// The folder of the PIT path (cut before its last "/" or "\"), without a
// trailing separator.
std::string MergeReportFolder(const std::string& pitPath);

// Writes "Merge.txt" into the PIT path's folder through a temporary file
// renamed over the old report, with "\r\n" written as CR CR LF (as CR LF with
// `crLf`). Returns the
// report's path, or an empty text when it could not be written.
std::string WriteMergeReport(const std::string& pitPath, const MergeReportInput& input);

}  // namespace tvbuf
