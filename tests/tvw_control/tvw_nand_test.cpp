// The moviNAND and NAND loaders of the Tarvel-W control: the NAND image with
// its configuration header (pack 208) and the moviNAND and NAND pair or its
// merge file (pack 56), their dialogs scripted through the modal hook.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/files/load_checks.h"
#include "control/buffer/images/movinand_files.h"
#include "control/buffer/formats/vendor_header.h"
#include "control/buffer/merges/wifi_files.h"
#include "tests/buffer/nand_header_fixtures.h"
#include "tests/tvw_control/tvw_fixture.h"

namespace {

using Bytes = std::string;
using TextList = std::vector<std::string>;
using tvtest::nand::Entry;
using tvtest::nand::Header;

// 0x25800000 is 600 MiB: the offset where the NAND image of a pair begins in the buffer, and so
// also the largest moviNAND file that fits in front of it.
constexpr uint64_t kNandAt = 0x25800000;
constexpr uint8_t kDefault = 0xA5;

// These are whole lines as RecordingHost::Format renders them, so a test can compare a run's
// requests, order included, with a plain list of strings.
const std::string kFillStarted = "UM_MESSAGE_REQUEST 5 26 -1";
const std::string kFileLoad = "UM_MESSAGE_REQUEST 4 File Load ...";
const std::string kChecksumStarted = "UM_MESSAGE_REQUEST 5 16 -1";
const std::string kCRCStarted = "UM_MESSAGE_REQUEST 5 17 -1";
const char* const kTooMany = "The Image Config File holds more than 62 partitions.";
const char* const kMoviNandTooBig = "The moviNAND file is bigger than its part of the buffer (0x25800000 bytes).";
const char* const kNandBigger = "The NAND file size is bigger the buffer. Continues?";
const char* const kFileBigger = "The file size is bigger the buffer. Continues?";
const char* const kMoviNandHeader = "Can not open the moviNAND file because the samsung header contains.";
const char* const kNandHeader = "Can not open the NAND file because the samsung header contains.";
const char* const kSumsDiffer = "The calculated CRC or Checksum value is different from Header information.";
const char* const kDeviceDiffers = "The device is different from Header information.";

// Seeded, so a test can build the same file contents on each run; callers pass different seeds
// where two files must be told apart.
Bytes Random(size_t n, uint32_t seed) {
    const std::vector<uint8_t> v = tvtest::RandomBytes(n, seed);
    return Bytes(v.begin(), v.end());
}

uint16_t Sum16(const Bytes& b, size_t from = 0) {
    uint32_t sum = 0;
    // The cast to unsigned matters: char may be signed, and a byte such as 0xA5 would then be
    // subtracted instead of adding 165. Overflow of the 32-bit sum does no harm, because just its
    // low 16 bits are returned. `from` skips a lead that the control leaves out of its sum.
    for (size_t i = from; i < b.size(); ++i) sum += static_cast<uint8_t>(b[i]);
    return static_cast<uint16_t>(sum);
}

// The units' CRC: CRC-32 with the register started at 0 and complemented
// at the end.
uint16_t Crc16(const Bytes& b) {
    // zlib complements the start value it is given, so passing 0xFFFFFFFF makes the register begin
    // at 0; passing the usual 0 would give another CRC. The low 16 bits are what HostCRC is
    // compared with.
    return static_cast<uint16_t>(crc32_z(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(b.data()), b.size()));
}

// `n` partition lines and their entries.
std::pair<std::string, std::vector<Entry>> Partitions(uint32_t n) {
    std::string text;
    std::vector<Entry> entries;
    for (uint32_t k = 0; k < n; ++k) {
        char line[64];
        // For k = 3 this writes "partition:p3:0x300:0x100:3:0x3", matched by the entry {0x300,
        // 0x100, 3, 3} below. The name has no place in the entry. At 63 partitions the longest
        // line is 35 characters, well inside the 64.
        std::snprintf(line, sizeof line, "partition:p%u:0x%X:0x100:%u:0x%X\n", k, k * 0x100, k, k);
        text += line;
        entries.push_back({k * 0x100, 0x100, k, k});
    }
    return {text, entries};
}

class TvwNandTest : public tvwtest::TvwControlTest {
protected:
    // One device of the pack with `bytes` of 8-bit data (`family` its family
    // id), and a second one of the same family; the first is selected and
    // its buffer made, uncleared.
    void Device(uint32_t pack, uint32_t bytes, uint32_t family = 0) {
        // The library file is built as raw records followed by a zeroed trailer, because the
        // family id has to be put into each record before it is written.
        Bytes library;
        for (const tvwtest::DeviceSpec& d : {tvwtest::DeviceSpec{"MAKER", "MOVI-DEV", pack, 1, 8, bytes},
                                             tvwtest::DeviceSpec{"MAKER", "MOVI-SIBLING", pack, 2, 8, bytes}}) {
            TvwDeviceRecord r = tvwtest::Record(d);
            r.FamilyId = family;
            library.append(reinterpret_cast<const char*>(&r), sizeof r);
        }
        library += Bytes(tvwlib::kTrailerSize, '\0');
        tvtest::WriteFile(LibraryPath(0), library);
        // Clearing, over-size loading and both sums start switched off and both offsets at 0. A
        // test that needs one of them sets it after calling Device, since each call resets them.
        // BufferEnd is not among them.
        ConfigOptions& o = Options();
        o.UnitSelection = 0;
        o.ClearSelectDevice = 0;
        o.ClearFileLoad = 0;
        o.OverSizeFileLoad = 0;
        o.ChecksumFileLoad = 0;
        o.CRCSumFileLoad = 0;
        o.FileOffset = 0;
        o.BufferOffset = 0;
        o.DefaultData = kDefault;
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->SelectedDevice = 0;
        // The selection is made before the reload, and the size check on the next line proves that
        // the buffer now belongs to the first device.
        ASSERT_TRUE(ctrl->ReloadLibrary());
        ASSERT_EQ(ctrl->Buffer().BufferSize(), bytes);
        // A load runs while this flag is 1; the stop test sets it to 0 from a host message to end
        // one.
        ctrl->RunFlag = 1;
        // Marker values: a test that finds 0x1111 or 0x2222 afterwards knows that the run did not
        // store a sum.
        ctrl->HostChecksum = 0x1111;
        ctrl->HostCRC = 0x2222;
        // Comes last, so that messages sent during the setup don't show up in the requests and
        // warnings a test compares.
        host.clear();
    }
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }
    // A file of `bytes` zero bytes that takes no room on the disk.
    std::string Sparse(const std::string& name, uint64_t bytes) {
        const std::string path = Write(name, "");
        // Growing an empty file makes the new bytes read as zeros, which lets a test offer a
        // moviNAND file of 600 MiB without writing it.
        std::filesystem::resize_file(path, bytes);
        return path;
    }
    Bytes Read(uint64_t at, size_t n) {
        // A failed read is recorded as a test failure but still returns n bytes, so the comparison
        // in the caller can go on.
        Bytes out(n, '\0');
        EXPECT_TRUE(ctrl->Buffer().ReadData(at, out.data(), n));
        return out;
    }
    // Copies the whole buffer, which suits the small devices; the pair tests, with more than 600
    // MiB, read chosen ranges instead.
    Bytes Contents() { return Read(0, ctrl->Buffer().BufferSize()); }
    // Gives the buffer a known content that differs from kDefault, so that both a clearing fill
    // and an untouched buffer can be recognised. It asserts fatally, hence the
    // ASSERT_NO_FATAL_FAILURE around its calls: a fatal failure in a helper returns from the
    // helper alone.
    void Preset(char byte) {
        const Bytes b(ctrl->Buffer().BufferSize(), byte);
        ASSERT_TRUE(ctrl->Buffer().WriteData(0, b.data(), b.size()));
    }
    TextList Requests() const {
        TextList out;
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST) out.push_back(tvtest::RecordingHost::Format(m));
        return out;
    }
    TextList Warnings() const { return host.Texts(MK_WARNING); }
    TextList Questions() const { return host.Texts(MK_QUESTION); }

    // The WIFI dialog answers with the two paths (nothing: Cancel); the ids
    // of the form it was shown are kept.
    void ChooseNandFiles(const std::optional<std::pair<std::string, std::string>>& paths) {
        // The paths are captured by value because the hook runs later, inside the control's call,
        // when the argument of this function is gone.
        platform::SetModalHook([this, paths](const std::string& name) -> std::optional<int> {
            wifi_files::WifiFiles* form = wifi_files::ShownWifiFiles();
            // Any other dialog, or a missing form, is answered with Cancel, so an unexpected
            // dialog ends in a refused merge. The test for the form must stay ahead of the use of
            // its ids.
            if (name != "CWIFIFileOpenDlg" || !form) return IDCANCEL;
            shownWifiIds = form->Ids;
            if (!paths) return IDCANCEL;
            form->SetPaths({paths->first, paths->second});
            return IDOK;
        });
    }
    BOOL Merge(const std::string& config, const Bytes& data) {
        ChooseNandFiles(std::make_pair(Write("image.conf", config), Write("image_data.bin", data)));
        // A preset value, so that the caller can see what the control does with the path: a
        // successful NAND merge is expected to leave it empty.
        path = "untouched";
        return ctrl->MergeNandImage(path);
    }
    // The moviNAND dialog answers with two paths (pair mode), one path
    // (merge mode), or none (Cancel).
    void ChooseMoviNandFiles(const std::vector<std::string>& paths) {
        platform::SetModalHook([paths](const std::string& name) -> std::optional<int> {
            movinand_files::MoviNandFiles* form = movinand_files::ShownMoviNandFiles();
            // An empty list stands for Cancel here, where the NAND dialog uses an empty optional.
            if (name != "CmoviNANDFileSelectDlg" || !form || paths.empty()) return IDCANCEL;
            form->SetPaths(paths);
            return IDOK;
        });
    }
    BOOL OpenMovi(const std::vector<std::string>& paths) {
        ChooseMoviNandFiles(paths);
        path = "untouched";
        return ctrl->OpenMoviNandImages(path);
    }
    std::string VendorHeaded(const std::string& name, const Bytes& data, const std::string& memory,
                             const std::string& checksum = "0000", const std::string& crc = "0000") {
        // Fields not set here keep their zero initialisation. The default sums "0000" suit tests
        // in which the header's mere presence, or its device name, is what counts.
        tvbuf::VendorHeaderFields f{};
        tvbuf::SetFieldText(f, tvbuf::VendorField::Memory, memory);
        tvbuf::SetFieldText(f, tvbuf::VendorField::CheckSum, checksum);
        tvbuf::SetFieldText(f, tvbuf::VendorField::CRCSum, crc);
        const auto header = tvbuf::EncodeVendorHeader(f);
        return Write(name, Bytes(header.begin(), header.end()) + data);
    }

    std::string path;
    wifi_files::DialogIds shownWifiIds{};
};

// ---- NAND image with its configuration (pack 208) --------------------------

TEST_F(TvwNandTest, NandHeaderFromTheConfigurationThenTheData) {
    constexpr uint32_t kBytes = 8192;
    const auto [sixtyTwo, sixtyTwoEntries] = Partitions(62);
    struct Case {
        const char* name;
        std::string config;
        Bytes header;
        // Inclusive: 4095 means that the first 4096 bytes are summed, which is why the expected
        // part below is cut at bufferEnd + 1.
        uint64_t bufferEnd;  // the option the sums end at
    } cases[] = {
        {"every item", "nand:page_size:0x800\nnand:oob_size:64\nnand:pages_per_block:128\nnand:ecc_pos:2\n"
                       "nand:capacity:1024\npartition:boot:0x0:0x20000:1:0x0\npartition:sys:0x20000:0x3E0000::0x1F\n",
         Header({{8, 2048}, {12, 64}, {16, 128}, {20, 2}, {24, 1024}}, {{0, 0x20000, 1, 0}, {0x20000, 0x3E0000, 0, 0x1F}}),
         kBytes - 1},
        {"no nand lines read 0xFFFFFFFF", "partition:a:0x10:0x20::0xA\n", Header({}, {{0x10, 0x20, 0, 0xA}}), kBytes - 1},
        {"page size without 0x is no item", "nand:page_size:800\nnand:oob_size:16\n", Header({{12, 16}}, {}), kBytes - 1},
        {"62 partitions fill the header", sixtyTwo, Header({}, sixtyTwoEntries), kBytes - 1},
        {"sums end at the BufferEnd option", "nand:capacity:7\n", Header({{24, 7}}, {}), 4095},
    };
    const Bytes data = Random(3000, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Device(208, kBytes));
        // Set for each case after Device, which leaves this option as it was; otherwise the 4095
        // of the last case could not be told apart from the full range.
        Options().BufferEnd = c.bufferEnd;
        ASSERT_TRUE(Merge(c.config, data));
        EXPECT_TRUE(path.empty());
        Bytes expected = c.header + data;
        // What follows the header and the 3000 data bytes is expected to hold the default byte, up
        // to the end of the 8192-byte buffer.
        expected.resize(kBytes, static_cast<char>(kDefault));
        EXPECT_TRUE(Contents() == expected);
        const Bytes summed = expected.substr(0, c.bufferEnd + 1);
        EXPECT_EQ(ctrl->HostChecksum, Sum16(summed));
        EXPECT_EQ(ctrl->HostCRC, Crc16(summed));
        // Device left ClearFileLoad, ChecksumFileLoad and CRCSumFileLoad at 0, yet the fill and
        // both sums are expected: this merge runs them whatever those options say.
        EXPECT_EQ(Requests(), (TextList{kFillStarted, kFileLoad, kChecksumStarted, kCRCStarted}));
        // The dialog of this model: template 209, controls 237 to 242.
        EXPECT_EQ(shownWifiIds, (wifi_files::DialogIds{209, 237, 238, 239, 240, 241, 242}));
    }
}

TEST_F(TvwNandTest, NandMergeRefusalsLeaveTheBufferAndTheSums) {
    // One more than the 62 that the header holds, so this is the smallest count that must be
    // refused.
    const auto [sixtyThree, entries] = Partitions(63);
    struct Case {
        const char* name;
        std::optional<std::string> config;  // nothing: Cancel
        bool configExists;
        TextList warnings;
    } cases[] = {
        {"63 partitions", sixtyThree, true, {kTooMany}},
        {"no configuration file", std::string("nand:capacity:1\n"), false, {"Image Config File Read Failed."}},
        {"cancel", std::nullopt, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Device(208, 4096));
        ASSERT_NO_FATAL_FAILURE(Preset('\x3C'));
        if (c.config) {
            const std::string config = Write("c.conf", *c.config);
            // Written first and then removed, which gives a well-formed path to a file that isn't
            // there. The data file does exist, so the configuration alone causes the refusal.
            if (!c.configExists) std::filesystem::remove(config);
            ChooseNandFiles(std::make_pair(config, Write("d.bin", Random(100, 2))));
        } else {
            ChooseNandFiles(std::nullopt);
        }
        EXPECT_FALSE(ctrl->MergeNandImage(path));
        EXPECT_EQ(Warnings(), c.warnings);
        // Still 0x3C rather than 0xA5 shows that the refusal came before the clearing fill, not
        // just before the load.
        EXPECT_TRUE(Contents() == Bytes(4096, '\x3C'));
        EXPECT_EQ(ctrl->HostChecksum, 0x1111);
        EXPECT_EQ(ctrl->HostCRC, 0x2222);
    }
}

// ---- moviNAND and NAND pair (pack 56) ---------------------------------------

// The buffer of a moviNAND device: the moviNAND part, then 64 KiB of NAND.
constexpr uint32_t kNandRoom = 0x10000;
// 0x25810000 bytes in all. A NAND file of 65536 bytes fills its part exactly and ends on the
// buffer's last byte.
constexpr uint32_t kPairBytes = kNandAt + kNandRoom;

TEST_F(TvwNandTest, PairGoesToTheTwoPartsAndTheChecksumRunsToTheLastByte) {
    ASSERT_NO_FATAL_FAILURE(Device(56, kPairBytes));
    Options().ChecksumFileLoad = 1;
    // The moviNAND file is longer than the 10240-byte lead on purpose: 12000 - 10240 = 1760 of its
    // bytes count in the checksum. The NAND file fills its whole part, so a sum that stopped one
    // byte early would lose its last byte.
    const Bytes movi = Random(12000, 3), nand = Random(kNandRoom, 4);
    const std::string moviPath = Write("a.mst", movi), nandPath = Write("b.bin", nand);
    ASSERT_TRUE(OpenMovi({moviPath, nandPath}));
    EXPECT_EQ(path, moviPath + " + " + nandPath);
    EXPECT_TRUE(Read(0, movi.size()) == movi);
    // The gap is zero and not 0xA5 because ClearFileLoad is off. It therefore adds nothing to the
    // checksum, and the sums of the two files are enough to predict it.
    EXPECT_TRUE(Read(movi.size(), 16) == Bytes(16, '\0'));  // the gap keeps what it held
    EXPECT_TRUE(Read(kNandAt, nand.size()) == nand);
    // Pack 56 leaves its 10240-byte lead out of the checksum; the NAND
    // image's last byte is the buffer's last byte and counts.
    EXPECT_EQ(ctrl->HostChecksum, static_cast<uint16_t>(Sum16(movi, 10240) + Sum16(nand)));
    EXPECT_EQ(ctrl->HostCRC, 0x2222);
    // No fill and no CRC request: unlike the NAND merge of pack 208, the pair follows the options,
    // and the checksum is the one switched on here.
    EXPECT_EQ(Requests(), (TextList{kFileLoad, kChecksumStarted}));
}

TEST_F(TvwNandTest, PairSizeChecks) {
    struct Case {
        const char* name;
        uint64_t moviBytes;  // sparse
        // 0 selects a small NAND file with a vendor header instead of random data. Its refusal
        // shows that the moviNAND size check was passed, without loading 600 MiB.
        uint32_t nandBytes;
        // Lets an over-long NAND file load without a question, but does not lift the limit on the
        // moviNAND file: one byte too many is refused with the option on as well.
        bool overSize;                  // OverSizeFileLoad
        std::vector<int> answers;       // to the questions
        TextList questions, warnings;
        bool loaded;
    } cases[] = {
        // The moviNAND part holds exactly 0x25800000 bytes; the NAND file's
        // vendor header then ends the open before anything is read.
        {"moviNAND of its part's size", kNandAt, 0, false, {}, {}, {kNandHeader}, false},
        {"moviNAND one byte more", kNandAt + 1, 100, false, {}, {}, {kMoviNandTooBig}, false},
        {"moviNAND one byte more, over-size loads on", kNandAt + 1, 100, true, {}, {}, {kMoviNandTooBig}, false},
        {"NAND of its part's size", 100, kNandRoom, false, {}, {}, {}, true},
        {"NAND one byte more, No", 100, kNandRoom + 1, false, {IDNO}, {kNandBigger}, {}, false},
        {"NAND one byte more, Yes: cut at the end", 100, kNandRoom + 1, false, {IDYES}, {kNandBigger}, {}, true},
        {"NAND one byte more, over-size loads on", 100, kNandRoom + 1, true, {}, {}, {}, true},
    };
    // One device serves all the cases, because its buffer is over 600 MiB. The NAND part therefore
    // carries over from case to case, and each case has to clear the host's messages itself.
    ASSERT_NO_FATAL_FAILURE(Device(56, kPairBytes));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.clear();
        Options().OverSizeFileLoad = c.overSize;
        host.ScriptAnswers({c.answers.begin(), c.answers.end()});
        const std::string movi = Sparse("m.mst", c.moviBytes);
        const Bytes nand = Random(c.nandBytes, 5);
        const std::string nandPath =
            c.nandBytes ? Write("n.bin", nand) : VendorHeaded("n.bin", Random(100, 6), "MOVI-DEV");
        // An earlier case may have loaded an image here, so a refusal is checked against what the
        // part held just before the open and not against zeros.
        const Bytes before = Read(kNandAt, kNandRoom);
        EXPECT_EQ(OpenMovi({movi, nandPath}), c.loaded ? TRUE : FALSE);
        EXPECT_EQ(Questions(), c.questions);
        EXPECT_EQ(Warnings(), c.warnings);
        // A loaded file is compared up to the size of the part: of 65537 bytes the first 65536
        // must be there and the last one is dropped.
        EXPECT_TRUE(Read(kNandAt, kNandRoom) == (c.loaded ? nand.substr(0, kNandRoom) : before));
    }
}

TEST_F(TvwNandTest, PairRefusals) {
    ASSERT_NO_FATAL_FAILURE(Device(56, kPairBytes));
    const std::string plain = Write("plain.bin", Random(2000, 7));
    // The header names the selected device, so the refusal comes from there being a header at all
    // and not from a wrong device.
    const std::string headed = VendorHeaded("headed.bin", Random(2000, 8), "MOVI-DEV");
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        TextList warnings;
    } cases[] = {
        {"moviNAND with a vendor header", {headed, plain}, {kMoviNandHeader}},
        {"NAND with a vendor header", {plain, headed}, {kNandHeader}},
        {"no moviNAND file", {env.Path("missing.mst"), plain}, {}},
        {"cancel", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.clear();
        EXPECT_FALSE(OpenMovi(c.paths));
        EXPECT_EQ(Warnings(), c.warnings);
        // The device is made once and no case may load, so the start of the buffer has to stay
        // zero through the whole loop. The 2000 bytes cover the length of the plain file.
        EXPECT_TRUE(Read(0, 2000) == Bytes(2000, '\0'));
    }
}

// A buffer without a NAND part takes no pair.
TEST_F(TvwNandTest, PairNeedsTheNandPart) {
    // The whole buffer of 64 KiB lies below kNandAt. The open fails without a warning, even though
    // both files are small and have no header.
    ASSERT_NO_FATAL_FAILURE(Device(56, 0x10000));
    EXPECT_FALSE(OpenMovi({Write("a.mst", Random(100, 9)), Write("b.bin", Random(100, 10))}));
    EXPECT_TRUE(Warnings().empty());
    EXPECT_TRUE(Contents() == Bytes(0x10000, '\0'));
}

// ---- moviNAND merge file (pack 56) ------------------------------------------

TEST_F(TvwNandTest, MergeFileLoadsAtTheOffsetsAndSumsTheWholeBuffer) {
    constexpr uint32_t kBytes = 0x8000;
    struct Case {
        const char* name;
        // Case "from offsets": 20000 - 100 = 19900 bytes go to 0x3000 (12288) and end at 32188,
        // which leaves 580 default bytes before the end at 32768.
        uint32_t fileBytes, fileOffset, bufferOffset;
        std::vector<int> answers;
        TextList questions;
        bool loaded;
    } cases[] = {
        {"whole file at 0", kBytes, 0, 0, {}, {}, true},
        {"from offsets", 20000, 100, 0x3000, {}, {}, true},
        {"larger than the device, No", kBytes + 1, 0, 0, {IDNO}, {kFileBigger}, false},
        {"larger than the device, Yes: cut", kBytes + 1, 0, 0, {IDYES}, {kFileBigger}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Device(56, kBytes));
        ConfigOptions& o = Options();
        // Must follow Device, which switches these three off.
        o.ClearFileLoad = o.ChecksumFileLoad = o.CRCSumFileLoad = 1;
        o.FileOffset = c.fileOffset;
        o.BufferOffset = c.bufferOffset;
        ASSERT_NO_FATAL_FAILURE(Preset('\x3C'));
        host.ScriptAnswers({c.answers.begin(), c.answers.end()});
        const Bytes data = Random(c.fileBytes, 11);
        const std::string file = Write("merge.bin", data);
        EXPECT_EQ(OpenMovi({file}), c.loaded ? TRUE : FALSE);
        // The path is handed back even when the user answers No, so it says which file was chosen
        // and not that it was loaded.
        EXPECT_EQ(path, file);
        EXPECT_EQ(Questions(), c.questions);
        if (!c.loaded) {
            // After No the earlier bytes are still there although ClearFileLoad is on, so the
            // question has to come before the fill.
            EXPECT_TRUE(Contents() == Bytes(kBytes, '\x3C'));
            EXPECT_EQ(ctrl->HostChecksum, 0x1111);
            continue;
        }
        Bytes expected(kBytes, static_cast<char>(kDefault));
        // The length is the smaller of what the file has left after its offset and what the buffer
        // has left after its own. For the file of 32769 bytes that is 32768, and the last byte is
        // cut.
        expected.replace(c.bufferOffset, std::min<size_t>(c.fileBytes - c.fileOffset, kBytes - c.bufferOffset),
                         data.substr(c.fileOffset, kBytes - c.bufferOffset));
        EXPECT_TRUE(Contents() == expected);
        // Both sums skip the first 10240 bytes, so 22528 of the 32768 count, default bytes around
        // the data included.
        EXPECT_EQ(ctrl->HostChecksum, Sum16(expected, 10240));
        EXPECT_EQ(ctrl->HostCRC, Crc16(expected.substr(10240)));
        const TextList requests = Requests();
        // Fatal, because front() and end() - 3 below need these elements to exist.
        ASSERT_GE(requests.size(), 4u);
        // A question is itself sent as a request and comes ahead of the fill; without one the fill
        // is first. The requests between the first and the last three are left open.
        EXPECT_EQ(requests.front(), c.questions.empty() ? kFillStarted : "UM_MESSAGE_REQUEST 3 " + c.questions[0]);
        EXPECT_EQ(TextList(requests.end() - 3, requests.end()), (TextList{kFileLoad, kChecksumStarted, kCRCStarted}));
    }
}

// A stop during the clearing fill or the sums ends the load with FALSE and
// says so in the log.
TEST_F(TvwNandTest, MergeFileStopsEndTheLoad) {
    // The two ends of the load: the fill comes before any data is read in, the CRC is the last
    // step. A stop at either must turn the result into FALSE.
    for (const std::string& at : {kFillStarted, kCRCStarted}) {
        SCOPED_TRACE(at);
        ASSERT_NO_FATAL_FAILURE(Device(56, 0x8000));
        ConfigOptions& o = Options();
        o.ClearFileLoad = o.ChecksumFileLoad = o.CRCSumFileLoad = 1;
        // Old logs are removed so that the line found below was written by this run and not by the
        // round before.
        std::filesystem::remove_all(env.moduleDir() + "/Log");
        host.OnMessage([this, at](const tvtest::RecordedMessage& m) -> LRESULT {
            // The flag drops while the control is announcing the step, so the step itself has to
            // notice the stop.
            if (tvtest::RecordingHost::Format(m) == at) ctrl->RunFlag = 0;
            return 0;
        });
        EXPECT_FALSE(OpenMovi({Write("merge.bin", Random(0x8000, 13))}));
        // The handler is taken off before the next round, whose setup sends messages of its own.
        host.OnMessage({});
        std::string log;
        for (const auto& file : std::filesystem::directory_iterator(env.moduleDir() + "/Log"))
            log += tvtest::ReadFile(file.path().string());
        EXPECT_NE(log.find("// moviNAND : stopped."), std::string::npos);
    }
}

// A vendor header in front of the merge file: the sums are computed whatever
// the options say and compared with the header's, the Memory field with the
// device; a difference only warns.
TEST_F(TvwNandTest, MergeFileVendorHeaderIsCompared) {
    constexpr uint32_t kBytes = 0x8000;
    const Bytes data = Random(kBytes - 1024, 12);
    ASSERT_NO_FATAL_FAILURE(Device(56, kBytes, 7));
    // A first load with the sums "0000" in its header. Differing sums only warn, so it succeeds
    // and leaves in HostChecksum and HostCRC the right values for this data, which the cases then
    // write into their headers.
    ASSERT_TRUE(OpenMovi({VendorHeaded("probe.bin", data, "MOVI-DEV")}));
    const std::string checksum = tvbuf::SumText(ctrl->HostChecksum), crc = tvbuf::SumText(ctrl->HostCRC);
    std::string lower = checksum;
    // The header's checksum has to be accepted whatever the case of its hex letters. The cast
    // keeps tolower within the range it is defined for.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));

    struct Case {
        const char* name;
        std::string memory, checksum, crc;
        // Given to both devices of the library. With 7 the sibling's name is accepted for the
        // selected device; with 0 it is not, although the two ids are equal, so 0 doesn't count as
        // a shared family. "OTHER" is not in the library, so 7 doesn't help it.
        uint32_t family;
        TextList warnings;
    } cases[] = {
        {"same device, same sums", "MOVI-DEV", checksum, crc, 0, {}},
        {"checksum in lower case", "MOVI-DEV", lower, crc, 0, {}},
        {"another checksum", "MOVI-DEV", "0000", crc, 0, {kSumsDiffer}},
        {"another CRC", "MOVI-DEV", checksum, "0000", 0, {kSumsDiffer}},
        {"a device of the same family", "MOVI-SIBLING", checksum, crc, 7, {}},
        {"another device", "MOVI-SIBLING", checksum, crc, 0, {kDeviceDiffers}},
        {"another device and sums", "OTHER", "FFFF", "", 7, {kSumsDiffer, kDeviceDiffers}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(Device(56, kBytes, c.family));
        EXPECT_TRUE(OpenMovi({VendorHeaded("headed.bin", data, c.memory, c.checksum, c.crc)}));
        // The order matters too: when both differ, the warning about the sums comes before the one
        // about the device.
        EXPECT_EQ(Warnings(), c.warnings);
        // The same sums in every case, though the header texts differ: they are calculated from
        // the loaded data and not taken over from the header.
        EXPECT_EQ(tvbuf::SumText(ctrl->HostChecksum), checksum);
        EXPECT_EQ(tvbuf::SumText(ctrl->HostCRC), crc);
    }
}

}  // namespace
