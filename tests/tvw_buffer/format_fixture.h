// Buffers with the Tarvel-W row and a Tarvel-W device library, for the tests
// of the data-file readers and writers.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "models/tarvel_w/tvw_buffer_model.h"
#include "models/tarvel_w/tvw_library.h"
#include "tests/buffer/buffer_fixture.h"
#include "tests/support/outside_tools.h"

namespace tvwtest {

using Bytes = std::vector<uint8_t>;

struct Device {
    std::string maker;
    std::string name;
    uint32_t size = 0;
    uint16_t width = 8;
};

// A 140-byte library record of an older unit.
inline std::string V1Record(const Device& d) {
    std::string s(140, '\0');
    s.replace(0, d.maker.size(), d.maker);
    s.replace(20, d.name.size(), d.name);
    for (int i = 0; i < 4; ++i) s[68 + i] = static_cast<char>(d.size >> (8 * i));
    s[72] = static_cast<char>(d.width);
    s[73] = static_cast<char>(d.width >> 8);
    return s;
}

class TvwFormatTest : public tvtest::OwnedBufferTest {
protected:
    TvwFormatTest() { buf.SetModel(TarvelWBufferModel()); }

    // The records become the buffer's library, record i at index i.
    void UseDevices(const std::vector<Device>& devices) {
        std::string bytes;
        for (const Device& d : devices) bytes += V1Record(d);
        ASSERT_TRUE(library.ConvertV1Records(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        buf.SetLibrary(&library);
    }
    void Put(uint64_t offset, const Bytes& bytes) { ASSERT_TRUE(buf.WriteData(offset, bytes.data(), bytes.size())); }
    std::vector<std::string> Texts(MessageKind kind) { return host.Texts(kind); }
    // Progress messages of an operation, formatted.
    std::vector<std::string> Progress(LPARAM operation) {
        std::vector<std::string> out;
        for (const auto& m : host.messages())
            if ((m.msg == UM_PROGRESS_RANGE || m.msg == UM_PROGRESS_POS) && m.lParam == operation)
                out.push_back(tvtest::RecordingHost::Format(m));
        return out;
    }
    // Regular files in the test folder.
    std::vector<std::string> FolderFiles() {
        std::vector<std::string> out;
        DIR* d = opendir(env.root().c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (e->d_type == DT_REG) out.push_back(e->d_name);
        if (d) closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Runs `fn` with files limited to `limit` bytes, so that a write past
    // it fails (EFBIG) as on a full disk.
    static int32_t WithFileSizeLimit(rlim_t limit, const std::function<int32_t()>& fn) {
        rlimit old{};
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit low = old;
        low.rlim_cur = limit;
        struct sigaction ignore {}, before {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGXFSZ, &ignore, &before);
        setrlimit(RLIMIT_FSIZE, &low);
        const int32_t result = fn();
        setrlimit(RLIMIT_FSIZE, &old);
        sigaction(SIGXFSZ, &before, nullptr);
        return result;
    }

    CTVWLibrary library;
};

}  // namespace tvwtest
