// Data transfers of the simulated programmer unit, driven over a raw loopback
// socket: downloads plain and compressed, uploads read back byte for byte,
// a lowered SIZE, data that looks like a request, and the pace switches.
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/net/raw_frame_client.h"
#include "tests/support/sim_unit.h"
#include "tests/support/sum_references.h"
#include "tests/support/test_env.h"

namespace {

// Runs downloads and uploads against simulator processes and checks both the bytes on the wire and
// the record the unit keeps. A transfer starts with a request frame; the unit answers with the
// SIZE it will take or send, and plain or compressed data follow without a frame around them.
// DATA_SAVE ends the transfer, sent by the unit after a download and by the test after an upload.
// The helpers build the expected sums, streams and record lines from the data itself.
const char kSim[] = TARVEL_BIN_DIR "/tvk_sim";
constexpr size_t kBlock = 65536;

using Client = linktest::RawFrameClient;

std::string F(const std::string& text) { return linktest::Framed(text); }
std::string Reply(const std::string& rest) { return F("TV-KAPA&RES:" + rest); }
// Used in both directions: the unit's answer to a good download and the test's own message after
// an upload. It is 28 + 5 = 33 bytes; the FAIL form has two more, hence the 35 below.
const std::string kSaved = Reply("OK&COM:DATA_SAVE");

// digits is a minimum width: Hex(10, 4) gives 000A and Hex(10, 1) gives A. A wider value is
// printed in full, so callers mask to 16 bits where they want four digits.
std::string Hex(unsigned long value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "%0*lX", digits, value);
    return text;
}

// Bytes that compress a little, so a stream is neither tiny nor all literals.
std::string Data(size_t n) {
    std::string d(n, '\0');
    // Byte i depends on i alone, so a shorter result is a prefix of a longer one. For i = 20 it is
    // 4 ^ (400 % 251) = 4 ^ 149 = 145.
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>((i / 5) ^ (i * i % 251));
    return d;
}

// zlib inverts the start value and the result. Start 0 gives the usual CRC-32; 0xFFFFFFFF makes
// the register begin at 0 and so gives the same value as Crc32FromZero below.
unsigned long Crc32(const std::string& d, unsigned long start = 0) {
    return crc32_z(start, reinterpret_cast<const Bytef*>(d.data()), d.size());
}

unsigned ByteSum16(const std::string& d) {
    unsigned sum = 0;
    for (unsigned char c : d) sum += c;
    return sum & 0xFFFF;
}

// The unit's line for a download of these bytes.
std::string DownloadLine(const std::string& kind, size_t size, const std::string& data, const std::string& checksum,
                         const std::string& crc, const std::string& result) {
    // size is what the unit answered; received, crc32 and sum describe the bytes it took, after
    // inflating if they came compressed. checksum and crc repeat the request's own text, or "-" if
    // it told none.
    return "#download " + kind + " size=" + std::to_string(size) + " received=" + std::to_string(data.size()) +
           " crc32=" + Hex(Crc32(data), 8) + " sum=" + Hex(ByteSum16(data), 4) + " checksum=" + checksum +
           " crc=" + crc + " result=" + result;
}

// A zlib stream as the control sends it: level 1, fixed codes, in whole
// blocks, the last one padded with 0xFF.
std::string Compressed(const std::string& data) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 1, Z_DEFLATED, 15, 8, Z_FIXED), Z_OK);
    // deflateBound depends on the parameters set by deflateInit2, so it comes after it. The room
    // it gives lets a single deflate call with Z_FINISH end the stream.
    std::string out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

std::string Padded(std::string stream) {
    // Rounds up to a multiple of kBlock: 1 byte becomes 65536 and 65537 become 131072, while a
    // size already on a boundary stays.
    stream.resize((stream.size() + kBlock - 1) / kBlock * kBlock, '\xFF');
    return stream;
}

// Reads whole blocks from the unit and inflates them up to the stream's end.
std::string ReadCompressed(Client& client) {
    z_stream zs{};
    EXPECT_EQ(inflateInit(&zs), Z_OK);
    std::string out;
    std::vector<char> chunk(kBlock);
    for (int rc = Z_OK; rc != Z_STREAM_END;) {
        const std::string block = client.Read(kBlock);
        // On a closed connection a short block would recur without end, so it stops the reading;
        // the break still reaches inflateEnd.
        if (block.size() != kBlock) {
            ADD_FAILURE() << "a block of " << block.size() << " bytes";
            break;
        }
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
        zs.avail_in = static_cast<uInt>(block.size());
        // A block can inflate to more than chunk holds, so inflate runs until the input is used
        // up. At the stream's end the rest of the block is padding and is dropped. It has already
        // been taken off the socket, so the next frame can be read from its first byte.
        while (zs.avail_in > 0 && rc != Z_STREAM_END) {
            zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
            zs.avail_out = static_cast<uInt>(chunk.size());
            rc = inflate(&zs, Z_NO_FLUSH);
            out.append(chunk.data(), chunk.size() - zs.avail_out);
            if (rc != Z_OK && rc != Z_STREAM_END) {
                ADD_FAILURE() << "inflate " << rc;
                inflateEnd(&zs);
                return out;
            }
        }
    }
    inflateEnd(&zs);
    return out;
}

class SimTransferTest : public tvtest::IsolatedTest {};

TEST_F(SimTransferTest, PlainDownloadAnswersDataSaveAndRecordsTheData) {
    const std::string data = Data(100000);
    // Width 1 leaves out leading zeros. The CRC is the one whose register starts at 0, cut to its
    // low 16 bits.
    const std::string sum = Hex(ByteSum16(data), 1), crc = Hex(Crc32(data, 0xFFFFFFFFul) & 0xFFFF, 1);
    struct Case {
        std::string command;  // request text after "&COM:"
        bool checkSums;
        std::string checksum, crc;  // told, "-" when not
        std::string result;
    };
    // With --check-sums on, one wrong value of the two is enough for FAIL, and a request that
    // tells none passes. With it off, wrong values are still recorded but the result is OK.
    const Case cases[] = {
        {"DATA_DOWNLOAD&SIZE:100000", true, "-", "-", "OK"},
        {"NEW_DATA_DOWNLOAD&CHECKSUM:" + sum + "&CRC:" + crc + "&SIZE:100000", true, sum, crc, "OK"},
        {"NEW_DATA_DOWNLOAD&CHECKSUM:" + sum + "&CRC:1&SIZE:100000", true, sum, "1", "FAIL"},
        {"NEW_DATA_DOWNLOAD&CHECKSUM:0&CRC:" + crc + "&SIZE:100000", true, "0", crc, "FAIL"},
        {"NEW_DATA_DOWNLOAD&CHECKSUM:0&CRC:1&SIZE:100000", false, "0", "1", "OK"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // The cases share this path, so a unit has to replace what the one before it left there,
        // not append to it.
        const std::string dataFile = env.Path("received.bin");
        tvtest::SimUnit sim(kSim, {"--data-file", dataFile, "--check-sums", c.checkSums ? "on" : "off"});
        ASSERT_TRUE(sim.started());
        Client client(sim.port());
        const std::string request = F("TV-KAPA&COM:" + c.command);
        const std::string name = c.command.substr(0, c.command.find('&'));
        EXPECT_EQ(client.ExchangeFrame(request), "TV-KAPA&RES:OK&COM:" + name + "&SIZE:100000");
        const std::string saved = Reply(c.result + "&COM:DATA_SAVE");
        EXPECT_EQ(client.Exchange(data, saved.size()), saved);
        const auto frames = sim.ReceivedFrames();
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0], request);
        EXPECT_EQ(frames[1], DownloadLine("plain", 100000, data, c.checksum, c.crc, c.result));
        EXPECT_EQ(tvtest::ReadFile(dataFile), data);
    }
}

// Size 0 still yields a stream, which Padded fills up to one block. The told CRC of 0 is wrong
// there, since a register left at 0 is inverted to FFFF, yet the result is OK because --check-sums
// is not given.
TEST_F(SimTransferTest, CompressedDownloadInflatesToTheStreamEnd) {
    // The streams end inside a block; the padding after the end is not data.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{300000}}) {
        SCOPED_TRACE(size);
        const std::string data = Data(size);
        const std::string stream = Compressed(data);
        // A stream ending on a block boundary would get no padding, and the case would not test
        // it.
        ASSERT_NE(stream.size() % kBlock, 0u);
        const std::string dataFile = env.Path("inflated.bin");
        tvtest::SimUnit sim(kSim, {"--data-file", dataFile});
        ASSERT_TRUE(sim.started());
        Client client(sim.port());
        const std::string n = std::to_string(size);
        EXPECT_EQ(client.ExchangeFrame(F("TV-KAPA&COM:NEW_ZDAT_DOWNLOAD&CHECKSUM:0&CRC:0&SIZE:" + n)),
                  "TV-KAPA&RES:OK&COM:NEW_ZDAT_DOWNLOAD&SIZE:" + n);
        EXPECT_EQ(client.Exchange(Padded(stream), kSaved.size()), kSaved);
        // The connection goes on with frames after the padded block.
        EXPECT_EQ(client.ExchangeFrame(F("TV-KAPA&COM:IDCHECK")), "TV-KAPA&RES:OK&COM:IDCHECK");
        const auto lines = sim.WaitForRecords("#download");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], DownloadLine("compressed", size, data, "0", "0", "OK"));
        EXPECT_EQ(tvtest::ReadFile(dataFile), data);
    }
}

// The first stream is sound but holds 4999 bytes for a SIZE of 5000, so it fails by its length.
// The second cannot be inflated at all, and there the unit also hangs up after its FAIL.
TEST_F(SimTransferTest, CompressedDownloadOfTheWrongLengthOrABrokenStreamFails) {
    tvtest::SimUnit sim(kSim);
    ASSERT_TRUE(sim.started());
    {
        Client client(sim.port());
        EXPECT_EQ(client.ExchangeFrame(F("TV-KAPA&COM:ZDAT_DOWNLOAD&SIZE:5000")),
                  "TV-KAPA&RES:OK&COM:ZDAT_DOWNLOAD&SIZE:5000");
        EXPECT_EQ(client.Exchange(Padded(Compressed(Data(4999))), 35), Reply("FAIL&COM:DATA_SAVE"));
    }
    {
        Client client(sim.port());
        EXPECT_EQ(client.ExchangeFrame(F("TV-KAPA&COM:ZDAT_DOWNLOAD&SIZE:5000")),
                  "TV-KAPA&RES:OK&COM:ZDAT_DOWNLOAD&SIZE:5000");
        std::string broken = Padded(Compressed(Data(5000)));
        // The low four bits name the compression method, and zlib accepts just 8; here they are 1.
        broken[0] = 0x11;  // not a zlib header
        EXPECT_EQ(client.Exchange(broken, 35), Reply("FAIL&COM:DATA_SAVE"));
        EXPECT_TRUE(client.ClosedByPeer());
    }
    const auto lines = sim.WaitForRecords("#download", 2);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], DownloadLine("compressed", 5000, Data(4999), "-", "-", "FAIL"));
    EXPECT_NE(lines[1].find("result=FAIL"), std::string::npos) << lines[1];
}

TEST_F(SimTransferTest, DownloadSizeLowersTheAnswerAndTheBytesTaken) {
    tvtest::SimUnit sim(kSim);
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.Send("set download-size=1000"));
    Client client(sim.port());
    EXPECT_EQ(client.ExchangeFrame(F("TV-KAPA&COM:DATA_DOWNLOAD&SIZE:5000")),
              "TV-KAPA&RES:OK&COM:DATA_DOWNLOAD&SIZE:1000");
    const std::string data = Data(1000);
    EXPECT_EQ(client.Exchange(data, kSaved.size()), kSaved);
    // -1 lifts the limit, on the open connection as well. The request that follows is answered
    // with the full 5000 but gets no data, so a single record is expected.
    ASSERT_TRUE(sim.Send("set download-size=-1"));
    EXPECT_EQ(client.ExchangeFrame(F("TV-KAPA&COM:ZDAT_DOWNLOAD&SIZE:5000")),
              "TV-KAPA&RES:OK&COM:ZDAT_DOWNLOAD&SIZE:5000");
    const auto lines = sim.WaitForRecords("#download");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], DownloadLine("plain", 1000, data, "-", "-", "OK"));
}

// After its answer the unit reads the data: bytes that look like another
// download request are data too.
TEST_F(SimTransferTest, BytesAfterTheAnswerAreData) {
    const std::string cases[] = {"DATA_DOWNLOAD", "NEW_DATA_DOWNLOAD&CHECKSUM:A&CRC:B"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c);
        tvtest::SimUnit sim(kSim);
        ASSERT_TRUE(sim.started());
        Client client(sim.port());
        const std::string name = c.substr(0, c.find('&'));
        EXPECT_EQ(client.ExchangeFrame(F("TV-KAPA&COM:" + c + "&SIZE:200")),
                  "TV-KAPA&RES:OK&COM:" + name + "&SIZE:200");
        const std::string again = F("TV-KAPA&COM:" + c + "&SIZE:3000");
        // Fills up to exactly 200 bytes: the embedded frame takes 40 in the first case, leaving
        // 160, and 61 in the second, leaving 139.
        const std::string data = again + Data(200 - again.size());
        EXPECT_EQ(client.Exchange(data, kSaved.size()), kSaved);
        const auto frames = sim.ReceivedFrames();
        ASSERT_EQ(frames.size(), 2u);
        const bool told = c != "DATA_DOWNLOAD";
        EXPECT_EQ(frames[1], DownloadLine("plain", 200, data, told ? "A" : "-", told ? "B" : "-", "OK"));
    }
}

// The CRC-32 of the buffer sums, a bit at a time: the register starts at 0,
// the value is its complement.
uint32_t Crc32FromZero(const std::string& d) {
    uint32_t reg = 0;
    for (unsigned char c : d) {
        reg ^= c;
        // Works from the lowest bit up, with the polynomial in its reflected form. Leading zero
        // bytes leave the register at 0; the single byte 1 takes it to 77073096, and the result is
        // 88F8CF69.
        for (int k = 0; k < 8; ++k) reg = reg & 1 ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return ~reg;
}

// BUFFER_INFO_REQUEST answers the size and sums of what the unit holds: those
// of its last download, taken as the unit's device says (the range of the
// device, its CRC kind, one byte a fuse), unless buffer-info set them.
TEST_F(SimTransferTest, BufferInfoReportsTheSumsOfTheDataHeld) {
    // As bits, 2194 = 274 * 8 + 2 fuses fill 275 bytes, so the sums for that device stop at byte
    // 274 although 2194 bytes are sent.
    const std::string data = Data(100000), fuses = Data(2194);
    uint32_t fuseSum = 0;  // bytes 0 to 274, the last in its low 2 bits
    for (size_t i = 0; i < 274; ++i) fuseSum += static_cast<unsigned char>(fuses[i]);
    // The sum takes 2 bits of the last byte, while the CRC in the table below runs over all 275
    // bytes whole.
    fuseSum += static_cast<unsigned char>(fuses[274]) & 3;
    uint32_t fromStart = 0;  // bytes 0x100 on
    for (size_t i = 0x100; i < data.size(); ++i) fromStart += static_cast<unsigned char>(data[i]);
    const std::string whole = Hex(ByteSum16(data), 4);

    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string request;   // "" for none; the data follow its answer
        std::string answered;  // SIZE of its answer
        std::string sent;
        std::string size, checksum, crc;  // of BUFFER_INFO_REQUEST's answer
    };
    const std::string crc = Hex(Crc32FromZero(data) & 0xFFFF, 4);
    const std::string head = data.substr(0, 5000);
    // SIZE is hexadecimal here, unlike the decimal SIZE of a transfer: 186A0 is 100000, 892 is
    // 2194 and 1388 is 5000. It counts all the bytes held, even where the sums start at 0x100.
    // Plain and compressed downloads of the same data must give the same sums. Values from
    // --buffer-info win over the data and come back in upper case.
    const Case cases[] = {
        {"nothing held yet", {}, "", "", "", "0", "0000", "0000"},
        {"a serial NOR flash", {"--device", "0"}, "NEW_DATA_DOWNLOAD&CHECKSUM:0&CRC:0&SIZE:100000", "100000", data,
         "186A0", whole, crc},
        {"compressed", {"--device", "0"}, "NEW_ZDAT_DOWNLOAD&CHECKSUM:0&CRC:0&SIZE:100000", "100000",
         Padded(Compressed(data)), "186A0", whole, crc},
        {"the signature CRC", {"--device", "3"}, "DATA_DOWNLOAD&SIZE:100000", "100000", data, "186A0", whole,
         Hex(tvtest::OldCrcReference(data) & 0xFFFF, 4)},
        {"a range from 0x100", {"--device", "7"}, "DATA_DOWNLOAD&SIZE:100000", "100000", data, "186A0",
         Hex(fromStart & 0xFFFF, 4), Hex(Crc32FromZero(data.substr(0x100)) & 0xFFFF, 4)},
        {"one byte a fuse", {"--device", "2"}, "DATA_DOWNLOAD&SIZE:2194", "2194", fuses, "892",
         Hex(fuseSum & 0xFFFF, 4), Hex(Crc32FromZero(fuses.substr(0, 275)) & 0xFFFF, 4)},
        {"a lowered size", {"--device", "0", "--download-size", "5000"}, "DATA_DOWNLOAD&SIZE:100000", "5000", head,
         "1388", Hex(ByteSum16(head), 4), Hex(Crc32FromZero(head) & 0xFFFF, 4)},
        {"sums set", {"--buffer-info", "1000,1a2b,3C4D"}, "DATA_DOWNLOAD&SIZE:100000", "100000", data, "1000",
         "1A2B", "3C4D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tvtest::SimUnit sim(kSim, c.args);
        ASSERT_TRUE(sim.started());
        Client client(sim.port());
        if (!c.request.empty()) {
            const std::string name = c.request.substr(0, c.request.find('&'));
            EXPECT_EQ(client.ExchangeFrame(F("TV-KAPA&COM:" + c.request)),
                      "TV-KAPA&RES:OK&COM:" + name + "&SIZE:" + c.answered);
            // Waiting for DATA_SAVE makes sure the sums asked for next are those of the finished
            // download.
            EXPECT_EQ(client.Exchange(c.sent, kSaved.size()), kSaved);
        }
        EXPECT_EQ(client.ExchangeFrame(F("TV-KAPA&COM:BUFFER_INFO_REQUEST")),
                  "TV-KAPA&RES:OK&COM:BUFFER_INFO_REQUEST&SIZE:" + c.size + "&CHECKSUM:" + c.checksum +
                      "&CRC:" + c.crc);
    }
}

TEST_F(SimTransferTest, UploadsReadBackByteForByte) {
    // Longer than the 150000 bytes requested, so the unit must stop by size and not at the end of
    // the file.
    const std::string file = Data(200000);
    std::string pattern(150000, '\0');
    // What the unit sends without --upload-file: 3, 10, 17 and so on, wrapping at 256, so byte 36
    // is 255 and byte 37 is 6.
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    struct Case {
        std::string command;
        bool fromFile;
        std::vector<std::string> set;  // control lines first
        std::string expected;
    };
    const Case cases[] = {
        {"DATA_UPLOAD", false, {}, pattern},
        {"ZDAT_UPLOAD", false, {}, pattern},
        {"DATA_UPLOAD", true, {}, file.substr(0, 150000)},
        {"ZDAT_UPLOAD", true, {"set upload-size=70000"}, file.substr(0, 70000)},
    };
    const std::string path = env.Path("upload.bin");
    tvtest::WriteFile(path, file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + (c.fromFile ? " from the file" : " of the pattern"));
        std::vector<std::string> args;
        if (c.fromFile) args = {"--upload-file", path};
        tvtest::SimUnit sim(kSim, args);
        ASSERT_TRUE(sim.started());
        for (const auto& line : c.set) ASSERT_TRUE(sim.Send(line));
        Client client(sim.port());
        const std::string n = std::to_string(c.expected.size());
        EXPECT_EQ(client.ExchangeFrame(F("TV-KAPA&COM:" + c.command + "&SIZE:150000")),
                  "TV-KAPA&RES:OK&COM:" + c.command + "&SIZE:" + n);
        const std::string got = c.command == "DATA_UPLOAD" ? client.Read(c.expected.size()) : ReadCompressed(client);
        // A plain comparison keeps a mismatch from printing up to 150000 binary bytes.
        EXPECT_TRUE(got == c.expected) << "got " << got.size() << " bytes";
        // The unit takes save=OK from this frame and sends no reply to it, as the IDCHECK exchange
        // below shows.
        ASSERT_TRUE(client.Send(kSaved));
        const auto lines = sim.WaitForRecords("#upload");
        ASSERT_EQ(lines.size(), 1u);
        // Nothing came after the data: the next bytes answer the next request.
        EXPECT_EQ(client.ExchangeFrame(F("TV-KAPA&COM:IDCHECK")), "TV-KAPA&RES:OK&COM:IDCHECK");
        const std::string kind = c.command == "DATA_UPLOAD" ? "plain" : "compressed";
        EXPECT_EQ(lines[0], "#upload " + kind + " size=" + n + " sent=" + n + " save=OK");
        EXPECT_EQ(sim.ReceivedFrames().at(1), kSaved);
    }
}

TEST_F(SimTransferTest, StallHoldsTheDataUntilResumedAndCloseEndsTheConnection) {
    tvtest::SimUnit sim(kSim, {"--stall-after", "4000"});
    ASSERT_TRUE(sim.started());
    const std::string data = Data(10000);
    {
        Client client(sim.port());
        EXPECT_EQ(client.ExchangeFrame(F("TV-KAPA&COM:DATA_DOWNLOAD&SIZE:10000")),
                  "TV-KAPA&RES:OK&COM:DATA_DOWNLOAD&SIZE:10000");
        ASSERT_TRUE(client.Send(data));
        EXPECT_TRUE(client.StoppedTaking());
        // Lifting the limit lets the held transfer go on over the same connection; its record
        // below shows all 10000 bytes.
        ASSERT_TRUE(sim.Send("set stall-after=-1"));
        EXPECT_EQ(client.Read(kSaved.size()), kSaved);
    }
    // Holds for both blocks that follow, counting bytes sent in the upload and bytes taken in the
    // download.
    ASSERT_TRUE(sim.Send("set close-after=6000"));
    {
        Client client(sim.port());
        EXPECT_EQ(client.ExchangeFrame(F("TV-KAPA&COM:DATA_UPLOAD&SIZE:10000")),
                  "TV-KAPA&RES:OK&COM:DATA_UPLOAD&SIZE:10000");
        // Ended by the unit's close, however long the unit takes to send.
        EXPECT_EQ(client.Read(10000).size(), 6000u);
        EXPECT_TRUE(client.ClosedByPeer());
    }
    {
        Client client(sim.port());
        EXPECT_EQ(client.ExchangeFrame(F("TV-KAPA&COM:DATA_DOWNLOAD&SIZE:10000")),
                  "TV-KAPA&RES:OK&COM:DATA_DOWNLOAD&SIZE:10000");
        ASSERT_TRUE(client.Send(data));
        EXPECT_TRUE(client.ClosedByPeer());
    }
    const auto downloads = sim.WaitForRecords("#download", 2);
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0], DownloadLine("plain", 10000, data, "-", "-", "OK"));
    // The unit closed without a DATA_SAVE, so there is no result, and 6000 of the 10000 bytes
    // count as received.
    EXPECT_EQ(downloads[1], DownloadLine("plain", 10000, data.substr(0, 6000), "-", "-", "none"));
    EXPECT_EQ(sim.WaitForRecords("#upload"), std::vector<std::string>{"#upload plain size=10000 sent=6000 save=none"});
}

}  // namespace
