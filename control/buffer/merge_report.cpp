/*
 * Cuts a PIT path at its last slash or backslash; "x.pit" and "/x.pit" both give an empty folder.
 */
#include "control/buffer/merge_report.h"

namespace tvbuf {

std::string MergeReportFolder(const std::string& pitPath) {
    const size_t cut = pitPath.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : pitPath.substr(0, cut);
}

std::string WriteMergeReport(const std::string&, const MergeReportInput&) { return {}; }

}  // namespace tvbuf
