// The NAND image merge of the Tarvel-Z control: headers from configuration
// texts against a python model of the header, the data behind it, the sums,
// the refusals that leave the buffer as it was, and the dialog it opens.
#include <gtest/gtest.h>
#include <zlib.h>

#include <QObject>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/messages.h"
#include "control/buffer/merges/wifi_files.h"
#include "control/dialogs/wifi_file_dlg.h"
#include "models/tarvel_z/tvz_nand_merge.h"
#include "models/tarvel_z/wifi_file_merge_dlg.h"
#include "tests/support/buffer_write_fault.h"
#include "tests/support/tvz_library_image.h"
#include "tests/tvz_control/tvz_fixture.h"

namespace {

// The size of both devices in the test library, and so of the buffer. The merge puts a 1024-byte
// header in front, which leaves 8192 - 1024 = 7168 bytes for image data; the oversize test counts
// from that limit.
constexpr uint32_t kBufferBytes = 8192;
constexpr uint8_t kDefault = 0x5A;  // the DefaultData option
// Indexes of the two devices in the order SetUp adds them to the library, since Select assigns
// them straight to SelectedDevice. A device added before them in SetUp would shift both.
enum Dev : int32_t { kNand, kOther };

// Repeatable bytes that differ by seed and by place. The i >> 7 term keeps the pattern from
// repeating every 256 bytes: with seed 3, byte 0 is 0x5D and byte 256 is 0x5F. Data loaded at a
// wrong offset therefore does not compare equal by chance.
std::string Noise(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 167 + seed * 31 + (i >> 7)) & 0xFF);
    return s;
}

// The form in which the recording host writes a message request, with the kind as a decimal
// number. Tests compare whole lines with it, so blanks and number format have to match exactly.
std::string Request(MessageKind kind, const std::string& text) {
    return "UM_MESSAGE_REQUEST " + std::to_string(kind) + " " + text;
}

// Lower-case hex, two digits a byte, because the result is compared as text with the model's line.
std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    // Read as unsigned char so that a byte from 0x80 up gives an index of 0 to 15; as a signed
    // char, c >> 4 would be negative. 0xAB becomes digits[10] and digits[11], "ab".
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The model's answers for configuration files, one line each: the header in
// hex, or "too-many" / "number N".
std::vector<std::string> ModelHeaders(const std::vector<std::string>& configPaths) {
    // One run of the model takes all files, and its answers are matched to them by position, so
    // the order of the paths has to be kept.
    std::string command = std::string(TVZ_MERGE_PYTHON) + " " + TVZ_NAND_HEADER_MODEL;
    for (const std::string& path : configPaths) command += " " + path;
    FILE* model = ::popen(command.c_str(), "r");
    EXPECT_NE(model, nullptr);
    // EXPECT does not leave the function, and ASSERT cannot be used in one that returns a value.
    // The empty list makes the caller's size check fail instead.
    if (!model) return {};
    std::string output;
    char buffer[4096];
    // Read to the end before pclose, which then waits for the model and gives its exit status. A
    // header line alone has 2048 digits, so the output takes several rounds of the 4096-byte
    // buffer.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, model)) > 0;) output.append(buffer, n);
    EXPECT_EQ(::pclose(model), 0) << output;
    std::vector<std::string> lines;
    // Only text closed by a line feed counts as an answer. For "ab\ncd\n" the ends are at 2 and 5,
    // giving "ab" and "cd"; a last piece without its line feed would be dropped and show up as a
    // missing line.
    for (size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(output.substr(at, end - at));
    return lines;
}

// Gives n partition lines with distinct values. The decimal digits of k are reused as hex digits:
// k = 10 gives "partition:p10:0x1000:0x1000:10:0x1", with 10 % 3 = 1 at the end.
std::string Partitions(size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k)
        s += "partition:p" + std::to_string(k) + ":0x" + std::to_string(k) + "00:0x1000:" + std::to_string(k) + ":0x" +
             std::to_string(k % 3) + "\n";
    return s;
}

// Every test starts on the NAND device with a buffer of known noise. Select restores that state
// between the cases of one test, Merge runs FileMerge with a scripted dialog, and BufferBytes
// reads back the outcome to set against `before`.
class TvzMergeTest : public tvztest::TvzControlTest {
protected:
    void SetUp() override {
        TvzControlTest::SetUp();
        tvzimage::Library lib;
        lib.Maker("Amic");
        lib.Adapter("AD-BGA");
        lib.AddPackage({});
        // The two records differ in pack index, and that decides whether the merge is offered:
        // 0x8007 merges, while 0x8006 is turned away before any dialog opens.
        lib.Device(0, tvzimage::Entry(0, "NAND-IMG", tvzimage::Record({.pack = 0x8007, .size = kBufferBytes})));
        lib.Device(0, tvzimage::Entry(0, "OTHER", tvzimage::Record({.pack = 0x8006, .size = kBufferBytes})));
        // The library has to be on disk before Select at the end of SetUp, which reloads it and
        // expects a buffer of the device's size.
        tvtest::WriteFile(LibraryPath(0), lib.Image());
        Options().UnitSelection = 0;
        Options().DefaultData = kDefault;
        ctrl->Buffer().OpenBufferFile(-1);
        Select(kNand);
    }

    // `device` selected, the buffer holding noise, the host sums set apart.
    void Select(int32_t device) {
        ctrl->SelectedDevice = device;
        ASSERT_TRUE(ctrl->ReloadLibrary());
        ASSERT_EQ(ctrl->Buffer().BufferSize(), kBufferBytes);
        before = Noise(kBufferBytes, 3);
        // Written after the reload, because reloading can itself clear the buffer when
        // ClearSelectDevice is set.
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, before.data(), before.size()));
        // Marker values for the two sums. A merge that fails has to leave them standing, and a
        // successful one replaces them with the sums of the buffer.
        ctrl->HostChecksum = 0x1234;
        ctrl->HostCRC = 0xABCD;
        // Set again for each case, since the test of a stopped run sets it to 0 in the middle of a
        // merge.
        ctrl->RunFlag = 1;
        // Comes last so that messages caused by the reload and the write are gone, and the tests
        // can compare the full list of what the merge itself said.
        host.clear();
    }

    std::string BufferBytes() {
        std::string s(ctrl->Buffer().BufferSize(), '\0');
        EXPECT_TRUE(ctrl->Buffer().ReadData(0, s.data(), s.size()));
        return s;
    }
    std::string File(const std::string& name, const std::string& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }

    // FileMerge with the dialog answering `answer` with the two paths;
    // `path` is the path argument after the call.
    int32_t Merge(const std::string& config, const std::string& data, int answer = IDOK, std::string* path = nullptr) {
        dialogs.clear();
        // The hook stands in for the user: it notes the dialog's name, enters both paths in the
        // form and gives the answer. The paths have to be set before it returns, as the merge goes
        // on with them after the answer.
        platform::SetModalHook([&, answer](const std::string& name) -> std::optional<int> {
            dialogs.push_back(name);
            if (wifi_files::WifiFiles* form = wifi_files::ShownWifiFiles()) form->SetPaths({config, data});
            return answer;
        });
        // A value the merge would not produce, so the caller can tell the outcomes apart: a
        // successful merge empties the argument, a refused or cancelled one leaves "before".
        std::string argPath = "before";
        const int32_t result = ctrl->FileMerge(&argPath);
        // The hook refers to this call's parameters, so it must be gone before they are.
        platform::SetModalHook({});
        if (path) *path = argPath;
        return result;
    }

    std::string before;  // the buffer before the merge
    std::vector<std::string> dialogs;  // the dialog names the hook was asked for
};

// Headers from configuration texts against the model, the data behind them
// from the FileOffset option's position, the fill around them, and the
// refusals that leave the buffer as it was.
TEST_F(TvzMergeTest, HeadersAgainstTheModel) {
    // Sized for the cut after 1023 characters: 1010 + 13 puts it inside "nand:ecc_pos:7", just
    // before the 7. In the same text 1020 + 3 cuts the capacity line after "nan", while 1023
    // characters of z make the OOB setting start a piece of its own.
    const std::string longText(1010, 'x');
    // The partition cases sit on the limit of the header: 32 bytes of fixed fields leave 1024 - 32
    // = 992 bytes, room for 62 entries of 16 bytes, so 62 pass and 63 are refused. In "number N",
    // N is the line of the value that does not fit in 32 bits, counted from 1.
    struct Case {
        const char* name;
        std::string config;
        // Where loading starts in the data file. With 0x10, 2984 of the 3000 bytes are loaded, and
        // they still land directly behind the header.
        uint64_t fileOffset = 0;
        // Decides what is expected behind the data: the default fill if the buffer is cleared
        // first, the earlier noise if not.
        bool clear = true;
        const char* refusal = nullptr;  // the model's verdict when refused
    } cases[] = {
        {"page size 0x840, text before a capacity, three partitions, a last line without its end",
         "nand:page_size:0x840\nnand:oob_size:64\nnand:pages_per_block:0x40\nnand:ecc_pos:2\n"
         "   # nand:capacity:0x8000000\n"
         "partition:boot:0x0:0x20000:0:0x1\npartition:kernel:0x20000:0x400000:1:0x0\n"
         "partition:root fs:0x420000:0x7BE0000:2:0xFF\nnand:ecc_pos:9",
         0x10},
        {"page size 4096, CR LF lines, a capacity in capitals, no partitions",
         "nand:page_size:4096\r\nNAND:CAPACITY:1024\r\nnand:oob_size:0x80\r\nnand:page_size:9\r", 0, false},
        {"62 partitions", Partitions(62) + "nand:capacity:4294967295\n"},
        {"63 partitions", "nand:page_size:2048\n" + Partitions(63), 0, true, "too-many"},
        {"a capacity above 32 bits", "nand:page_size:2048\nnand:capacity:4294967296\n", 0, true, "number 2"},
        {"a partition start above 32 bits", Partitions(2) + "partition:x:0x100000000:0x1:0:0x0\n", 0, true,
         "number 3"},
        {"lines longer than 1023 characters come in pieces",
         longText + "nand:ecc_pos:7\n" + std::string(1020, 'y') + "nand:capacity:77\n" +
             std::string(1023, 'z') + "nand:oob_size:5\n"},
    };
    // Short enough that 1024 + 3000 = 4024 bytes leave a tail of the buffer in which the fill can
    // be checked.
    const std::string data = Noise(3000, 9);
    const std::string dataPath = File("image_data.bin", data);
    std::vector<std::string> configPaths;
    // The name takes the list's size before the push, so the files are image0.conf, image1.conf
    // and so on, and index k means the same case in cases, configPaths and models.
    for (const Case& c : cases) configPaths.push_back(File("image" + std::to_string(configPaths.size()) + ".conf", c.config));
    const std::vector<std::string> models = ModelHeaders(configPaths);
    // Has to stop the test, because the loop below indexes models by case.
    ASSERT_EQ(models.size(), std::size(cases));
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        const std::string& configPath = configPaths[k];
        const std::string& model = models[k];
        SCOPED_TRACE(c.name);
        Select(kNand);
        Options().FileOffset = c.fileOffset;
        Options().ClearFileLoad = c.clear ? TRUE : FALSE;
        std::string path;
        const int32_t result = Merge(configPath, dataPath, IDOK, &path);
        // Holds for the refused cases too: the configuration is judged only after the dialog was
        // answered with OK.
        EXPECT_EQ(dialogs, std::vector<std::string>{"CWIFIFileMerge"});
        const std::string after = BufferBytes();
        if (c.refusal) {
            // Model and control must refuse the same text; a case that only one of them refuses
            // fails here or at the result.
            EXPECT_EQ(model, c.refusal);
            EXPECT_EQ(result, 0);
            EXPECT_EQ(path, "before");
            EXPECT_EQ(after, before);
            // Exactly one warning, so a refusal is neither silent nor said twice.
            EXPECT_EQ(host.Texts(MK_WARNING).size(), 1u);
            EXPECT_EQ(ctrl->HostChecksum, 0x1234);
            continue;
        }
        EXPECT_EQ(result, -1);
        EXPECT_EQ(path, "");
        // The whole 1024-byte header is compared, including the part after the last entry, as 2048
        // hex digits.
        EXPECT_EQ(Hex(after.substr(0, 1024)), model);
        const std::string loaded = data.substr(c.fileOffset);
        EXPECT_EQ(after.substr(1024, loaded.size()), loaded);
        const size_t rest = 1024 + loaded.size();
        // In the first case the data ends at 1024 + 2984 = 4008, so 4184 bytes of 0x5A follow. In
        // the case without a clear, the noise from byte 4024 on must have survived.
        EXPECT_EQ(after.substr(rest), c.clear ? std::string(kBufferBytes - rest, static_cast<char>(kDefault))
                                              : before.substr(rest));
        EXPECT_TRUE(host.Texts(MK_WARNING).empty());
        // The host sums are those of the whole buffer.
        uint32_t sum = 0;
        // The bytes are added as unsigned values. The total stays below 8192 * 256, far inside 32
        // bits, and the host gets its low 16 bits.
        for (unsigned char b : after) sum += b;
        // zlib inverts the start value, so 0xFFFFFFFF starts the register at 0 instead of the
        // usual all ones. The host's CRC is the low half of that 32-bit result.
        const auto crc = static_cast<uint16_t>(
            crc32(0xFFFFFFFFu, reinterpret_cast<const Bytef*>(after.data()), static_cast<uInt>(after.size())));
        EXPECT_EQ(ctrl->HostChecksum, static_cast<uint16_t>(sum));
        EXPECT_EQ(ctrl->HostCRC, crc);
    }
}

// The page size's low byte is the tag's zero; the count and entries follow
// the lines.
TEST_F(TvzMergeTest, HeaderFieldsOfKnownLines) {
    // 0x840 is chosen for its non-zero low byte. Stored little-endian it is 40 08 00 00 at offset
    // 8, and the zero that ends the tag falls on the 40, leaving 0x800.
    const std::string config = File("image.conf",
                                    "nand:page_size:0x840\n"
                                    "partition:a:0x10:0x20:3:0x4\npartition:b:0x0:0xFFFFFFFF:4294967295:0xAbC\n");
    const std::string dataPath = File("d.bin", std::string(16, '\x01'));
    ASSERT_EQ(Merge(config, dataPath), -1);
    const std::string head = BufferBytes().substr(0, 1024);
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        // Little-endian: starts with the highest byte and shifts the lower ones in, so 00 08 00 00
        // reads as 0x800.
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(head[at + static_cast<size_t>(i)]);
        return v;
    };
    // The length of 9 is given so that the closing zero is part of the comparison.
    EXPECT_EQ(head.substr(0, 9), std::string("CAVHEAD0\0", 9));
    EXPECT_EQ(u32(8), 0x800u);
    // The OR is zero only if all four fields are; settings the configuration leaves out stay 0,
    // not 0xFF like the unused entries.
    EXPECT_EQ(u32(12) | u32(16) | u32(20) | u32(24), 0u);
    EXPECT_EQ(u32(28), 2u);
    // Each entry holds the four numbers of its line in order, without the name. The second line
    // covers the largest 32-bit value in hex and in decimal, and hex digits in mixed case.
    const uint32_t entries[] = {0x10, 0x20, 3, 4, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xABC};
    for (size_t k = 0; k < 8; ++k) EXPECT_EQ(u32(32 + 4 * k), entries[k]) << k;
    // Two entries end at 32 + 2 * 16 = 64; from there to the end of the header the bytes are 0xFF.
    EXPECT_EQ(head.substr(64), std::string(1024 - 64, '\xFF'));
    // What the host hears, in order.
    const std::vector<std::string> said = {
        Request(MK_COMMAND_STATE, "26 -1"), Request(MK_LOG, "File Load ..."), Request(MK_COMMAND_STATE, "16 -1"),
        Request(MK_COMMAND_STATE, "17 -1")};
    std::vector<std::string> requests;
    for (const std::string& line : Lines())
        if (line.rfind("UM_MESSAGE_REQUEST", 0) == 0) requests.push_back(line);
    EXPECT_EQ(requests, said);
}

// The example configuration of the Tarvel-Z help page merges into the header
// the page says it gives.
TEST_F(TvzMergeTest, TheHelpPagesExampleMerges) {
    const std::string page = tvtest::ReadFile(TARVEL_BIN_DIR "/Tarvel-Z.html");
    const size_t from = page.find("<pre>\n"), to = page.find("</pre>");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // The 6 is the length of "<pre>\n". The text is used as it stands in the page, without
    // decoding entities, because the merge has to accept just what the block contains.
    const std::string example = page.substr(from + 6, to - from - 6);
    // Makes sure the page's first preformatted block is the configuration before anything is
    // concluded from merging it.
    ASSERT_NE(example.find("partition:"), std::string::npos) << example;
    ASSERT_EQ(Merge(File("example.conf", example), File("d.bin", std::string(16, '\x01'))), -1);
    const std::string head = BufferBytes().substr(0, 1024);
    auto u32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(head[at + static_cast<size_t>(i)]);
        return v;
    };
    // Page size, OOB size, pages per block, ECC position, capacity, partitions.
    const uint32_t fields[] = {2048, 64, 64, 0, 0x100000, 2};
    for (size_t k = 0; k < std::size(fields); ++k) EXPECT_EQ(u32(8 + 4 * k), fields[k]) << k;
    // The example is consistent in itself: the second partition starts at 0x20000 where the first
    // ends, and 0x20000 + 0xE0000 = 0x100000 is the capacity checked above.
    const uint32_t entries[] = {0x0, 0x20000, 0, 0x0, 0x20000, 0xE0000, 1, 0x1};
    for (size_t k = 0; k < std::size(entries); ++k) EXPECT_EQ(u32(32 + 4 * k), entries[k]) << k;
    EXPECT_EQ(head.substr(64), std::string(1024 - 64, '\xFF'));
}

// Files the merge cannot take: a warning naming the file, 0, the buffer and
// the host sums as they were.
TEST_F(TvzMergeTest, UnreadableFilesLeaveTheBuffer) {
    const std::string config = File("image.conf", "nand:page_size:2048\n");
    const std::string data = File("image_data.bin", Noise(100, 1));
    const std::string missing = env.Path("missing.bin");
    // Intel HEX records under a .bin name: the content, not the extension, gets the file refused.
    const std::string hex = File("hex.bin", ":020000040000FA\n:10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n");
    // A directory in place of the configuration gets the same text as a missing file. The offset
    // case uses 100 on a file of 100 bytes, the first offset with nothing behind it, and the
    // warning shows it in hex as 0x64.
    struct Case {
        std::string config, data;
        uint64_t fileOffset;
        std::string warning;
    } cases[] = {
        {missing, data, 0, "File Open Error - " + missing + "."},
        {env.root(), data, 0, "File Open Error - " + env.root() + "."},
        {config, missing, 0, "File Open Error - " + missing + "."},
        {config, data, 100,
         "The image data file holds no data from the file offset 0x64 on - " + data + "."},
        {config, hex, 0, "The image data file is hexadecimal text, not a binary file - " + hex + "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        Select(kNand);
        // Set for every case, so the offset of 100 does not carry over to the hex file after it.
        Options().FileOffset = c.fileOffset;
        EXPECT_EQ(Merge(c.config, c.data), 0);
        EXPECT_EQ(host.Texts(MK_WARNING), std::vector<std::string>{c.warning});
        EXPECT_EQ(BufferBytes(), before);
        EXPECT_EQ(ctrl->HostChecksum, 0x1234);
        EXPECT_EQ(ctrl->HostCRC, 0xABCD);
    }
}

// A data file that does not fit behind the header: the question; No leaves
// the buffer as it was, Yes loads what fits.
TEST_F(TvzMergeTest, OversizeQuestion) {
    const std::string config = File("image.conf", "nand:page_size:2048\n");
    // 8192 - 1024 + 1 = 7169 bytes, one more than the room behind the header.
    const std::string data = Noise(kBufferBytes - 1024 + 1, 5);
    const std::string dataPath = File("image_data.bin", data);
    for (int answer : {IDNO, IDYES}) {
        SCOPED_TRACE(answer);
        Select(kNand);
        // The answer has to be queued after Select, which clears the host's record, and before the
        // merge that asks.
        host.ScriptAnswers({answer});
        const int32_t result = Merge(config, dataPath);
        EXPECT_EQ(host.Texts(MK_QUESTION), std::vector<std::string>{"The file size is bigger the buffer. Continues?"});
        const std::string after = BufferBytes();
        if (answer == IDNO) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(after, before);
            EXPECT_TRUE(Saw(Request(MK_LOG, "File Merge : not merged, the data file is bigger than the buffer.")));
        } else {
            EXPECT_EQ(result, -1);
            // After Yes the first 7168 bytes are loaded and only the last one is left out.
            EXPECT_EQ(after.substr(1024), data.substr(0, kBufferBytes - 1024));
        }
    }
    // One byte less fits without a question.
    Select(kNand);
    // Dropping the first byte leaves 7168, which fills the buffer exactly.
    ASSERT_EQ(Merge(config, File("fits.bin", data.substr(1))), -1);
    EXPECT_TRUE(host.Texts(MK_QUESTION).empty());
}

// The data file read failing once the buffer was cleared, or the run
// stopped there: 0, the reason said (a stop in the host's log, no log file
// of the control's own), the host sums as they were.
TEST_F(TvzMergeTest, FailedOrStoppedDataReadIsNoSuccess) {
    const std::string config = File("image.conf", "nand:page_size:2048\n");
    for (const bool stop : {false, true}) {
        SCOPED_TRACE(stop ? "stopped" : "file gone");
        Select(kNand);
        // Written anew in each round, because the first round deletes the file during its merge.
        const std::string data = File("image_data.bin", Noise(100, 1));
        // The "File Load ..." log line is the point between the clear and the reading of the data.
        // Acting there lets all earlier checks of the file pass, so the failure hits a merge that
        // has already changed the buffer; for that reason the buffer is not compared with `before`
        // here.
        host.OnMessage([&](const tvtest::RecordedMessage& m) -> LRESULT {
            if (m.wParam == MK_LOG && m.text == "File Load ...") {
                if (stop)
                    ctrl->RunFlag = 0;
                else
                    std::remove(data.c_str());
            }
            return 0;
        });
        EXPECT_EQ(Merge(config, data), 0);
        // The handler refers to `data` and `stop` of this round, so it is taken off before they go
        // out of scope.
        host.OnMessage({});
        EXPECT_EQ(host.Texts(MK_WARNING),
                  stop ? std::vector<std::string>{}
                       : std::vector<std::string>{"The image data file could not be read into the buffer - " + data + "."});
        // A finished merge sends this state after loading; the host must not hear it for an
        // unfinished image.
        EXPECT_FALSE(Saw(Request(MK_COMMAND_STATE, "16 -1")));
        // Compared with `stop`, so the line has to appear when the run was stopped and has to be
        // absent when the file vanished.
        EXPECT_EQ(Saw(Request(MK_LOG, "File Merge : stopped, the buffer holds no finished image.")), stop)
            << testing::PrintToString(Lines());
        EXPECT_FALSE(std::filesystem::exists(CMemoryMapFile::Folder() + "/Log"));
        EXPECT_EQ(ctrl->HostChecksum, 0x1234);
        EXPECT_EQ(ctrl->HostCRC, 0xABCD);
    }
}

// Cancel, a device of another pack index, and no device: 0 with the reason
// in the log, the buffer as it was.
TEST_F(TvzMergeTest, NoMergeWithoutDialogOkOrWithoutANandDevice) {
    const std::string config = File("image.conf", "nand:page_size:2048\n");
    const std::string data = File("image_data.bin", Noise(100, 1));
    // The device of the other pack index is given IDOK and valid files, yet expects no dialog: it
    // is refused before the user is asked.
    struct Case {
        const char* name;
        int32_t device;
        int answer;
        std::vector<std::string> dialogs;
        std::string log;
    } cases[] = {
        {"cancel", kNand, IDCANCEL, {"CWIFIFileMerge"}, "File Merge : cancelled."},
        {"pack index 0x8006", kOther, IDOK, {}, "The selected device has no file merge."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Select(c.device);
        std::string path;
        EXPECT_EQ(Merge(config, data, c.answer, &path), 0);
        EXPECT_EQ(path, "before");
        EXPECT_EQ(dialogs, c.dialogs);
        EXPECT_EQ(host.Texts(MK_LOG), std::vector<std::string>{c.log});
        EXPECT_EQ(BufferBytes(), before);
    }
    Select(kNand);
    // The library has two devices, so index 7 names none. It is set without a reload, which leaves
    // the buffer from Select in place.
    ctrl->SelectedDevice = 7;
    EXPECT_EQ(Merge(config, data), 0);
    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(host.Texts(MK_LOG), std::vector<std::string>{"File Merge : no device is selected."});
}

// The member through the dispatch table shows CWIFIFileMerge; the other
// models keep their dialog; without widgets each form asks the hook under its
// own name.
TEST_F(TvzMergeTest, DialogOfTheMerge) {
    const std::string config = File("image.conf", "nand:page_size:2048\n");
    const std::string data = File("image_data.bin", Noise(100, 1));
    bool mergeWidget = false;
    platform::SetModalHook([&](const std::string&) -> std::optional<int> {
        wifi_files::WifiFiles* form = wifi_files::ShownWifiFiles();
        // The cast tells which form is on show at the moment of the question; it has to be checked
        // inside the hook, while the form exists.
        mergeWidget = dynamic_cast<CWIFIFileMerge*>(form) != nullptr;
        if (form) form->SetPaths({config, data});
        return IDOK;
    });
    std::string path = "kept";
    // The argument is passed by reference, so the merge writes through it and `path` goes from
    // "kept" to empty.
    std::vector<Variant> args{Variant::BstrRef(&path)};
    Variant result;
    ASSERT_EQ(ctrl->Invoke(dispid_z::FileMerge, args.data(), 1, &result), S_OK);
    EXPECT_TRUE(result.boolVal());
    EXPECT_EQ(path, "");
    EXPECT_TRUE(mergeWidget);
    EXPECT_NE(dynamic_cast<CWIFIFileOpenDlg*>(wifi_files::MakeWifiFiles(nullptr).get()), nullptr);

    std::vector<std::string> names;
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        names.push_back(name);
        return IDCANCEL;
    });
    // Qt allows widgets only in the GUI thread, so on this worker the factory has to return a form
    // that is no QObject. DoModal then reaches the hook with the name taken from the ids.
    std::thread worker([] {
        for (const wifi_files::DialogIds& ids : {tvz::kNandMergeIds, wifi_files::kPlainIds}) {
            const std::unique_ptr<wifi_files::WifiFiles> form = wifi_files::MakeWifiFiles(nullptr, ids);
            EXPECT_EQ(dynamic_cast<QObject*>(form.get()), nullptr);
            form->DoModal();
        }
    });
    // The hook fills `names` on the worker, so the list may be read only after the join.
    worker.join();
    EXPECT_EQ(names, (std::vector<std::string>{"CWIFIFileMerge", "CWIFIFileOpenDlg"}));
}

// The clears of the buffer whose writes fail part way: each command that
// relied on one answers 0 after the fill's line, with the clear's notices
// around it where the control clears on its own.
TEST_F(TvzMergeTest, AFailedClearFailsTheCommandThatReliedOnIt) {
    const std::string config = File("image.conf", "nand:page_size:2048\n");
    const std::string data = File("image_data.bin", Noise(1000, 5));
    // Returns the preparation to be run later, with its own copy of the flag. ClearSelectDevice is
    // off while Select reloads, so the noise is put in place without a clear, and it gets the
    // wanted value only for the command under test.
    auto prepare = [this](BOOL clearOnSelection) {
        return [this, clearOnSelection] {
            Options().ClearSelectDevice = FALSE;
            Select(kNand);
            Options().ClearSelectDevice = clearOnSelection;
            // Makes the merge clear the buffer before it loads, which is the fill that is to fail.
            Options().ClearFileLoad = TRUE;
        };
    };
    const std::vector<std::string> started{Request(MK_COMMAND_STATE, "26 -1")}, failed{Request(MK_COMMAND_STATE, "26 0")};
    // All four commands fill the whole buffer with the default byte and have to answer 0. The
    // plain clear expects no notices, selection and reload expect both the start and the failure,
    // and the merge only the start. The merge's lambda refers to the two local paths, so the list
    // is used up inside this test.
    const std::vector<tvtest::FillCaller> callers = {
        {"Clear Buffer", prepare(FALSE), [this] { return ctrl->ClearBuffer(); }, 0, kBufferBytes, kDefault},
        {"Select Device", prepare(TRUE), [this] { return ctrl->SelectDeviceSilentMode("Amic", "NAND-IMG"); }, 0,
         kBufferBytes, kDefault, started, failed},
        {"Library reload", prepare(TRUE), [this] { return ctrl->ReloadLibrary(); }, 0, kBufferBytes, kDefault, started,
         failed},
        {"NAND merge", prepare(FALSE), [&, this] { return Merge(config, data); }, 0, kBufferBytes, kDefault, started, {},
         false},
    };
    tvtest::ExpectFailedFills(host, ctrl->Buffer(), callers);
}

}  // namespace
