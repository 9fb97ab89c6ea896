// tarvel_convert: loads a data file into a buffer sized to its data and saves
// the buffer in another format, through the same loaders and writers as the
// control. A measuring tool: it times whole conversions against other tools
// (bench/convert_vs_srec.sh), 16 data bytes a record.
//
//   tarvel_convert [--size BYTES] INPUT OUTPUT FORMAT
//
// FORMAT: binary, intel, s37 (S3 records and an S7 end record), s3 (no end
// record), tek, ascii or bluecore. INPUT is read as hex text when its first
// lines look like hex records, else as binary. The buffer holds the bytes from
// address 0 to the end of the data: the size of a binary file; for Intel HEX
// and S-record files the end of the highest data record, read from the
// records of the file's last 256 KiB (the whole file is scanned when an
// earlier record reaches further); other hex text needs --size. The buffer
// file lives in a folder of its own under $TMPDIR (default /tmp) and goes at
// the end. TARVEL_CONVERT_TIMES=1 prints the time of each step.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/formats/hex_formats.h"
#include "control/buffer/storage/memory_map_file.h"
#include "platform/module.h"

namespace {

// With $TARVEL_CONVERT_TIMES set, the time of each step goes to stderr.
class Steps {
public:
    Steps() : on_(std::getenv("TARVEL_CONVERT_TIMES") != nullptr), last_(Clock::now()) {}
    void Done(const char* step) {
        const auto now = Clock::now();
        if (on_)
            std::fprintf(stderr, "%-8s %8.1f ms\n", step,
                         std::chrono::duration<double, std::milli>(now - last_).count());
        last_ = now;
    }

private:
    using Clock = std::chrono::steady_clock;
    bool on_;
    Clock::time_point last_;
};

int Fail(const std::string& text) {
    std::fprintf(stderr, "tarvel_convert: %s\n", text.c_str());
    return 1;
}

int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Value of n hex digits; false when one is not a digit.
bool Hex(const char* s, int n, uint64_t& value) {
    value = 0;
    for (int i = 0; i < n; ++i) {
        int d = Digit(s[i]);
        if (d < 0) return false;
        value = value << 4 | static_cast<uint64_t>(d);
    }
    return true;
}

// Data ends of Intel HEX and S-record lines fed in file order, with the
// addresses the loader gives them (Intel segment and linear address
// records, the base an S7 record sets).
struct RecordScan {
    uint64_t base = 0;
    bool baseKnown;      // every Intel address record before this line was seen
    uint64_t end = 0;    // one past the highest byte of the data seen
    bool other = false;  // a Tektronix, ASCII hex or BlueCore line was seen

    explicit RecordScan(bool fromStart) : baseKnown(fromStart) {}

    void Line(const char* line, size_t n) {
        uint64_t ll, a, value;
        if (line[0] == ':' && n >= 11 && Hex(line + 1, 2, ll) && Hex(line + 3, 4, a) && Hex(line + 7, 2, value)) {
            uint64_t word;
            if ((value == 0x00 || value == 0x20) && baseKnown && ll > 0)
                // Data under a segment address wrap within the segment.
                end = std::max(end, segmented && a + ll > 0x10000 ? base + 0x10000 : base + a + ll);
            else if ((value == 0x02 || value == 0x04) && n >= 13 && Hex(line + 9, 4, word)) {
                base = value == 0x02 ? word * 16 + a : word << 16;
                segmented = value == 0x02;
                baseKnown = true;
            }
        } else if (line[0] == 'S' && n >= 4 && Hex(line + 2, 2, ll)) {
            const int type = line[1] - '0';
            const int k = type == 1 || type == 9 ? 2 : type == 2 || type == 8 ? 3 : type == 3 || type == 7 ? 4 : 0;
            if (k && n >= static_cast<size_t>(4 + 2 * k) && Hex(line + 4, 2 * k, a)) {
                if (type <= 3 && ll > static_cast<uint64_t>(k + 1))
                    end = std::max(end, base + a + ll - k - 1);
                else if (type == 7)
                    base = a;
            }
        } else if (n >= 2 && (line[0] == '/' || line[0] == '$' || line[0] == '@') && Digit(line[1]) >= 0) {
            other = true;
        }
    }

private:
    bool segmented = false;
};

// Feeds the lines of [from, end of file) to the scan; a first line cut by
// `from` is skipped. False when the file cannot be read.
bool ScanLines(const std::string& path, uint64_t from, RecordScan& scan) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr size_t kBlock = 256 << 10;
    std::unique_ptr<char[]> block(new char[kBlock]);
    size_t have = 0;
    bool eof = false, ok = true, skipFirst = from > 0;
    uint64_t offset = from > 0 ? from - 1 : 0;  // the character before `from` says if a line starts there
    while (ok && !(eof && have == 0)) {
        if (!eof) {
            ssize_t n = pread(fd, block.get() + have, kBlock - have, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) ok = false;
            if (n <= 0) eof = true;
            have += n > 0 ? static_cast<size_t>(n) : 0;
            offset += n > 0 ? static_cast<uint64_t>(n) : 0;
        }
        size_t at = 0;
        while (ok && at < have) {
            const char* line = block.get() + at;
            auto* lf = static_cast<const char*>(std::memchr(line, '\n', have - at));
            // A line without its end waits for the next read, unless the
            // file ends or the line fills the whole block.
            if (!lf && !eof && at > 0) break;
            size_t n = lf ? static_cast<size_t>(lf - line) : have - at;
            at += lf ? n + 1 : n;
            if (skipFirst) {
                skipFirst = false;
                continue;
            }
            while (n > 0 && line[n - 1] == '\r') --n;
            if (n > 0) scan.Line(line, n);
        }
        std::memmove(block.get(), block.get() + at, have - at);
        have -= at;
    }
    close(fd);
    return ok;
}

// A folder of our own under $TMPDIR, removed with the buffer file in it.
struct Folder {
    std::string path;
    Folder() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvel-convert-XXXXXX";
        if (mkdtemp(tmpl.data())) path = tmpl;
    }
    ~Folder() {
        if (!path.empty()) rmdir(path.c_str());
    }
};

bool AppendText(const std::string& path, const char* text) {
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    const size_t n = std::strlen(text);
    bool ok = write(fd, text, n) == static_cast<ssize_t>(n);
    return close(fd) == 0 && ok;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: tarvel_convert [--size BYTES] INPUT OUTPUT FORMAT\n"
                 "FORMAT: binary, intel, s37, s3, tek, ascii or bluecore\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t size = 0;
    int first = 1;
    if (argc == 6 && std::strcmp(argv[1], "--size") == 0) {
        char* end = nullptr;
        size = std::strtoull(argv[2], &end, 0);
        if (!end || *end || size == 0) return Usage();
        first = 3;
    } else if (argc != 4) {
        return Usage();
    }
    Steps steps;
    const std::string input = argv[first], output = argv[first + 1], format = argv[first + 2];
    if (format != "binary" && format != "intel" && format != "s37" && format != "s3" && format != "tek" &&
        format != "ascii" && format != "bluecore")
        return Usage();

    struct stat st {};
    if (stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Fail("cannot read " + input);
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    const bool binary = tvbuf::FileLooksBinary(input);
    // Hex text: the data end as the file's last 256 KiB give it. A record
    // before that reaching further makes the load fail (its bytes would fall
    // past the buffer end), and then the whole file is scanned.
    bool fromTail = false;
    if (size == 0 && binary) {
        size = fileSize;
    } else if (size == 0) {
        constexpr uint64_t kTail = 256 << 10;
        RecordScan tail(fileSize <= kTail);
        if (ScanLines(input, fileSize > kTail ? fileSize - kTail : 0, tail) && !tail.other && tail.end > 0) {
            size = tail.end;
            fromTail = true;
        }
    }
    steps.Done("size");

    Folder folder;
    if (folder.path.empty()) return Fail("cannot make a buffer folder");
    platform::SetModuleFolderOverride(folder.path);
    CMemoryMapFile buffer;
    buffer.SetFlushMMF(FALSE);
    tvbuf::RunFlag run{1};
    for (int pass = 0;; ++pass) {
        if (size == 0) {
            RecordScan whole(true);
            if (!ScanLines(input, 0, whole)) return Fail("cannot read " + input);
            if (whole.other) return Fail("give --size for Tektronix, ASCII hex and BlueCore files");
            if (whole.end == 0) return Fail(input + " holds no data");
            size = whole.end;
        }
        buffer.ReleaseFile();  // a fresh buffer file, all zero
        buffer.OpenBufferFile(-1);
        if (!buffer.CreateMapping(size)) return Fail("cannot make a buffer of " + std::to_string(size) + " bytes");
        steps.Done("buffer");
        // Without an owner window the question about data past the buffer
        // end reads as No: such data fail the load instead of being dropped.
        const int32_t loaded = binary ? tvbuf::LoadBinaryFile(buffer, input, 0, 0, &run)
                                      : tvbuf::LoadHexFile(buffer, input, 0, 0, TRUE, &run);
        steps.Done("load");
        if (loaded == 1) break;
        if (!fromTail || pass > 0) return Fail("cannot load " + input);
        size = 0;
        fromTail = false;
    }

    const uint64_t last = size - 1;
    int32_t saved = 0;
    if (format == "binary")
        saved = size >= 2 ? tvbuf::SaveBinaryFile(buffer, output, 0, last, &run) : 0;
    else if (format == "intel")
        saved = tvbuf::SaveHexFile(buffer, output, 0, last, tvbuf::kHexIntel, &run);
    else if (format == "s37" || format == "s3")
        saved = tvbuf::SaveHexFile(buffer, output, 0, last, tvbuf::kHexMotorola, &run);
    else if (format == "tek")
        saved = tvbuf::SaveHexFile(buffer, output, 0, last, tvbuf::kHexTektronix, &run);
    else if (format == "ascii")
        saved = tvbuf::SaveAsciiHexFile(buffer, output, 0, last, &run);
    else
        saved = tvbuf::SaveBlueCoreFile(buffer, output, 0, last, &run);
    if (saved != 1) return Fail("cannot save " + output + " as " + format);
    if (format == "s37" && !AppendText(output, "S70500000000FA\r\n")) return Fail("cannot end " + output);
    steps.Done("save");
    buffer.ReleaseFile();
    steps.Done("release");
    return 0;
}
