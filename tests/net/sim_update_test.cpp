// Firmware updates of the simulated programmer unit, driven over a raw
// loopback socket: files after UPDATE stored and recorded, refused files,
// malformed announcements, a file cut short, and RESTART with the unit away
// for a while or for good.
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/net/raw_frame_client.h"
#include "tests/support/sim_unit.h"
#include "tests/support/test_env.h"

namespace {

namespace fs = std::filesystem;

const char kSim[] = TARVEL_BIN_DIR "/tvk_sim";

using Client = linktest::RawFrameClient;

std::string F(const std::string& text) { return linktest::Framed(text); }
// The size is passed as text, not as a number, so that a test can announce something malformed
// such as "12x" or "-1".
std::string Update(const std::string& path, const std::string& size) {
    return F("TV-KAPA&COM:UPDATE&PATH:" + path + "&SIZE:" + size);
}
std::string Restart(const std::string& dat, const std::string& exe) {
    return F("TV-KAPA&COM:RESTART&TVKDAT:" + dat + "&TVKEXE:" + exe);
}
// Sent after other exchanges as a probe: the unit can answer it only when it is back at a frame
// boundary, so a file byte too many or too few taken before it would spoil the reply.
const std::string kVersion = F("TV-KAPA&COM:VERSION_REQUEST");
const std::string kVersionOk = "TV-KAPA&RES:OK&COM:VERSION_REQUEST&VERSION:TVK-1007-22A";

// Fixed bytes, so the expected content can be rebuilt at will. The low byte of i * 31 alone would
// repeat every 256 bytes; the term i >> 7 changes every 128, so neighbouring blocks differ and a
// misplaced one is noticed. Byte 1 is 0x1F, and byte 128 is 0xF80 ^ 1, cut to 0x81.
std::string Data(size_t n) {
    std::string d(n, '\0');
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<char>((i * 31) ^ (i >> 7));
    return d;
}

// Builds the record the unit is expected to log. size is the announced length, while received and
// the checksum come from data, so a file cut short shows both: size=100 received=40 with the
// checksum of those 40 bytes. The eight digits and their NUL fit the 16-byte buffer.
std::string UpdateLine(const std::string& path, size_t size, const std::string& data, const std::string& result) {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08lX", crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    return "#update " + path + " size=" + std::to_string(size) + " received=" + std::to_string(data.size()) +
           " crc32=" + crc + " result=" + result;
}

// directory_iterator gives names in no fixed order, hence the sort before they are compared with
// literal lists. A missing folder throws instead of giving an empty list.
std::vector<std::string> Listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A connection once the unit takes one again, or nothing after waitMs.
std::unique_ptr<Client> ConnectWithin(int port, int waitMs) {
    // The limit is tested after an attempt, so even waitMs = 0 tries once. The monotonic clock
    // keeps the limit right when the wall clock is set meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        auto client = std::make_unique<Client>(port);
        if (client->connected()) return client;
        if (std::chrono::steady_clock::now() >= deadline) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

class SimUpdateTest : public tvtest::IsolatedTest {
protected:
    // Gives the same path at each call and creates the folder when it is gone, so a test may
    // delete it and call again for an empty one.
    std::string Dir() {
        const std::string dir = env.Path("unit");
        fs::create_directories(dir);
        return dir;
    }
};

TEST_F(SimUpdateTest, FileAfterUpdateIsStoredRecordedAndSaved) {
    struct Case {
        const char* path;
        size_t size;
    };
    // Empty, small, and larger than one receive call; the second "tvka.dat"
    // replaces the first.
    const Case cases[] = {{"update.exe", 0}, {"tvka.dat", 1000}, {"tvn.exe", 300000}, {"tvka.dat", 70000}};
    const std::string dir = Dir();
    tvtest::SimUnit sim(kSim, {"--update-dir", dir});
    ASSERT_TRUE(sim.started());
    Client client(sim.port());
    ASSERT_TRUE(client.connected());
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.size));
        const std::string data = Data(c.size);
        // The file's bytes go out after this reply. They carry no frame of their own; the
        // announced size alone tells the unit where the file ends.
        EXPECT_EQ(client.ExchangeFrame(Update(c.path, std::to_string(c.size))), "TV-KAPA&RES:OK&COM:UPDATE");
        ASSERT_TRUE(client.Send(data));
        // Nothing is sent here; the call reads the reply that the unit gives by itself once the
        // announced bytes are in. For size 0 it comes with no data at all.
        EXPECT_EQ(client.ExchangeFrame(""), "TV-KAPA&RES:OK&COM:FILE_SAVE");
        EXPECT_EQ(tvtest::ReadFile(dir + "/" + c.path), data);
        lines.push_back(UpdateLine(c.path, c.size, data, "OK"));
    }
    EXPECT_EQ(sim.WaitForRecords("#update", lines.size()), lines);
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"tvka.dat", "tvn.exe", "update.exe"}));
    // The connection goes on with frames after the files.
    EXPECT_EQ(client.ExchangeFrame(kVersion), kVersionOk);
}

TEST_F(SimUpdateTest, RefusedFileAnswersFailAndIsNotStored) {
    const std::string dir = Dir();
    tvtest::SimUnit sim(kSim, {"--update-dir", dir, "--refuse-file", "tvn.exe"});
    ASSERT_TRUE(sim.started());
    Client client(sim.port());
    ASSERT_TRUE(client.connected());
    auto send = [&](const std::string& path) {
        // EXPECT, since a lambda that returns a value cannot use ASSERT, which leaves with a plain
        // return. The five announced bytes then go out raw, and the save reply is read in the same
        // call.
        EXPECT_EQ(client.ExchangeFrame(Update(path, "5")), "TV-KAPA&RES:OK&COM:UPDATE");
        return client.ExchangeFrame("abcde");
    };
    EXPECT_EQ(send("tvn.exe"), "TV-KAPA&RES:FAIL&COM:FILE_SAVE");
    EXPECT_EQ(send("tvka.dat"), "TV-KAPA&RES:OK&COM:FILE_SAVE");
    // The switch changes at run time.
    ASSERT_TRUE(sim.Send("set refuse-file=tvka.dat"));
    EXPECT_EQ(send("tvka.dat"), "TV-KAPA&RES:FAIL&COM:FILE_SAVE");
    EXPECT_EQ(send("tvn.exe"), "TV-KAPA&RES:OK&COM:FILE_SAVE");
    // Refused files are recorded with all five bytes and their checksum: the unit reads the data
    // to its end before it answers FAIL, which keeps the next frame readable.
    EXPECT_EQ(sim.WaitForRecords("#update", 4),
              (std::vector<std::string>{UpdateLine("tvn.exe", 5, "abcde", "FAIL"),
                                        UpdateLine("tvka.dat", 5, "abcde", "OK"),
                                        UpdateLine("tvka.dat", 5, "abcde", "FAIL"),
                                        UpdateLine("tvn.exe", 5, "abcde", "OK")}));
    // The refused second "tvka.dat" left the first in place.
    EXPECT_EQ(Listing(dir), (std::vector<std::string>{"tvka.dat", "tvn.exe"}));
}

TEST_F(SimUpdateTest, BadAnnouncementsAndSaveSwitches) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string request;
        std::string data;
        std::string reply;  // the UPDATE reply
        std::string saved;  // the FILE_SAVE reply text; empty: none
    };
    // 4294967296 is 2^32, one more than 32 bits hold. The cases refused at UPDATE send no data, as
    // the unit would read it as the start of a frame.
    const Case cases[] = {
        {"size not a number", {}, Update("tvka.dat", "12x"), "", "TV-KAPA&RES:FAIL&COM:UPDATE", ""},
        {"negative size", {}, Update("tvka.dat", "-1"), "", "TV-KAPA&RES:FAIL&COM:UPDATE", ""},
        {"size above 32 bits", {}, Update("tvka.dat", "4294967296"), "", "TV-KAPA&RES:FAIL&COM:UPDATE", ""},
        {"fault switch", {"--fault", "UPDATE=fail"}, Update("tvka.dat", "3"), "", "TV-KAPA&RES:FAIL&COM:UPDATE", ""},
        {"folder in the path", {}, Update("../tvka.dat", "3"), "xyz", "TV-KAPA&RES:OK&COM:UPDATE",
         "TV-KAPA&RES:FAIL&COM:FILE_SAVE"},
        {"save word", {"--data-save", "BUSY"}, Update("tvka.dat", "3"), "xyz", "TV-KAPA&RES:OK&COM:UPDATE",
         "TV-KAPA&RES:BUSY&COM:FILE_SAVE"},
        {"silent save", {"--data-save", "silent"}, Update("tvka.dat", "3"), "xyz", "TV-KAPA&RES:OK&COM:UPDATE", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = Dir();
        std::vector<std::string> args = {"--update-dir", dir};
        args.insert(args.end(), c.args.begin(), c.args.end());
        tvtest::SimUnit sim(kSim, args);
        ASSERT_TRUE(sim.started());
        Client client(sim.port());
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.ExchangeFrame(c.request), c.reply);
        if (!c.data.empty()) {
            ASSERT_TRUE(client.Send(c.data));
        }
        if (!c.saved.empty()) {
            EXPECT_EQ(client.ExchangeFrame(""), c.saved);
        }
        // No bytes were taken as file data beyond the announced ones.
        EXPECT_EQ(client.ExchangeFrame(kVersion), kVersionOk);
        // After an accepted UPDATE just the FAIL reply leaves nothing stored: the BUSY word and
        // the silent save change the answer, not the storing.
        const bool stored = c.saved == "TV-KAPA&RES:OK&COM:FILE_SAVE" || c.saved == "TV-KAPA&RES:BUSY&COM:FILE_SAVE" ||
                            (c.saved.empty() && !c.data.empty());
        EXPECT_EQ(Listing(dir), stored ? std::vector<std::string>{"tvka.dat"} : std::vector<std::string>{});
        // The unit's folder lies directly below this place, so a "../tvka.dat" taken literally
        // would land here.
        EXPECT_FALSE(fs::exists(env.Path("tvka.dat")));
        fs::remove_all(dir);
    }
}

TEST_F(SimUpdateTest, FileCutShortIsRecordedAndNotStored) {
    const std::string dir = Dir();
    tvtest::SimUnit sim(kSim, {"--update-dir", dir});
    ASSERT_TRUE(sim.started());
    {
        // The client lives in this block alone; the end of the block closes the connection with 60
        // of the 100 bytes outstanding.
        Client client(sim.port());
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.ExchangeFrame(Update("tvn.exe", "100")), "TV-KAPA&RES:OK&COM:UPDATE");
        ASSERT_TRUE(client.Send(Data(40)));
    }
    // The wait comes before the listing: the record shows that the unit has noticed the close, so
    // the empty folder below is its final state and not an early look.
    EXPECT_EQ(sim.WaitForRecords("#update"), (std::vector<std::string>{UpdateLine("tvn.exe", 100, Data(40), "CLOSED")}));
    EXPECT_EQ(Listing(dir), std::vector<std::string>{});
}

TEST_F(SimUpdateTest, RestartDropsTheConnectionAndComesBackOnTheSamePort) {
    tvtest::SimUnit sim(kSim, {"--restart-delay-ms", "-1"});
    ASSERT_TRUE(sim.started());
    ASSERT_TRUE(sim.Send("set restart-delay-ms=60000"));
    {
        Client client(sim.port());
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.ExchangeFrame(Restart("YES", "NO")), "TV-KAPA&RES:OK&COM:RESTART");
        EXPECT_TRUE(client.ClosedByPeer());
    }
    // Away: connections are refused, not left waiting.
    EXPECT_FALSE(Client(sim.port()).connected());
    EXPECT_EQ(sim.ReceivedFrames().back(), Restart("YES", "NO"));

    // A unit that is back at once serves the next connection as before.
    tvtest::SimUnit quick(kSim);
    ASSERT_TRUE(quick.started());
    for (int round = 0; round < 2; ++round) {
        // After a restart the port may be closed for a moment, so the connection is retried for up
        // to five seconds. Two rounds show that a unit restarts more than once.
        auto client = ConnectWithin(quick.port(), 5000);
        ASSERT_TRUE(client);
        EXPECT_EQ(client->ExchangeFrame(kVersion), kVersionOk);
        EXPECT_EQ(client->ExchangeFrame(Restart("NO", "YES")), "TV-KAPA&RES:OK&COM:RESTART");
        EXPECT_TRUE(client->ClosedByPeer());
    }
    auto back = ConnectWithin(quick.port(), 5000);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ExchangeFrame(kVersion), kVersionOk);
}

TEST_F(SimUpdateTest, RestartThatNeverComesBackOrIsRefused) {
    tvtest::SimUnit sim(kSim, {"--restart-delay-ms", "-1", "--fault", "RESTART=fail"});
    ASSERT_TRUE(sim.started());
    Client client(sim.port());
    ASSERT_TRUE(client.connected());
    // A refused restart keeps the unit and the connection.
    EXPECT_EQ(client.ExchangeFrame(Restart("YES", "YES")), "TV-KAPA&RES:FAIL&COM:RESTART");
    EXPECT_EQ(client.ExchangeFrame(kVersion), kVersionOk);
    ASSERT_TRUE(Client(sim.port()).connected());

    // Takes the RESTART fault away but leaves the delay of -1, so the same request is now accepted
    // and the unit stays away.
    ASSERT_TRUE(sim.Send("clear"));
    EXPECT_EQ(client.ExchangeFrame(Restart("YES", "YES")), "TV-KAPA&RES:OK&COM:RESTART");
    EXPECT_TRUE(client.ClosedByPeer());
    EXPECT_FALSE(ConnectWithin(sim.port(), 200));
    // The unit still takes control lines while it is away.
    EXPECT_TRUE(sim.Send("set restart-delay-ms=0"));
    EXPECT_FALSE(sim.Send("set restart-delay-ms=-2"));
}

}  // namespace
