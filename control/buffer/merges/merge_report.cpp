#include "control/buffer/merges/merge_report.h"

#include <cstdio>
#include <ctime>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/packages/tar_package.h"

namespace tvbuf {

namespace {

constexpr const char* kReportName = "Merge.txt";

// A text for one report line: control characters escaped, so that a name
// can never start a line of its own.
std::string Safe(const std::string& text) { return LogSafeName(text.data(), text.size()); }

std::string Format(const char* format, const std::string& text) {
    const int n = std::snprintf(nullptr, 0, format, text.c_str());
    if (n < 0) return {};
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), format, text.c_str());
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string MergeTime() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    if (std::strftime(text, sizeof text, "[%Y-%m-%d] %H:%M:%S", &local) == 0) return {};
    return text;
}

// The report's lines as the formats give them.
std::string ReportText(const MergeReportInput& input) {
    std::string text = Format("Merge Time : %s \r\n", MergeTime());
    text += input.equipmentLine;
    text += Format("Select Device : %s \r\n", Safe(input.deviceName));
    char sums[64];
    std::snprintf(sums, sizeof sums, "Checksum : %04Xh / CRC : %04Xh \r\n", unsigned{input.checksum},
                  unsigned{input.crc});
    text += sums;
    for (size_t row = 0; row < input.paths.size() && !input.paths[row].empty(); ++row) {
        const std::string path = Safe(input.paths[row]);
        if (row == 0)
            text += Format("PIT : %s \r\n", path);
        else if (row == 1)
            text += Format("MD5 : %s \r\n", path);
        else
            text += Format(("TAR" + std::to_string(row - 1) + " : %s \r\n").c_str(), path);
    }
    return text;
}

// Text-mode output: every line feed is written as CR LF.
std::string TextMode(const std::string& text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

std::string MergeReportFolder(const std::string& pitPath) {
    const size_t cut = pitPath.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : pitPath.substr(0, cut);
}

std::string WriteMergeReport(const std::string& pitPath, const MergeReportInput& input) {
    // The report always lands in the PIT file's own folder under its fixed
    // name: a PIT path without a folder names the current one.
    const size_t cut = pitPath.find_last_of("/\\");
    std::string path;
    if (cut == std::string::npos)
        path = kReportName;
    else
        path = MergeReportFolder(pitPath) + "/" + kReportName;

    // A new file of its own (never an existing file or link) renamed over
    // the old report.
    SafeOutputFile out(path);
    const std::string text = ReportText(input);
    const std::string bytes = input.crLf ? text : TextMode(text);
    if (!out.ok() || !out.Write(bytes.data(), bytes.size()) || !out.Commit()) return {};
    return path;
}

}  // namespace tvbuf
