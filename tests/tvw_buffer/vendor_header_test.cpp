// The vendor header of the Tarvel-W buffer: written in front of the data, the
// buffer keeps all of its data; a failed write leaves it as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/buffer/base/messages.h"
#include "models/tarvel_w/tvw_buffer_model.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using namespace tvbuf;

namespace {

// Each byte is the low 8 bits of i * 13 + (i >> 10) + 1. The i >> 10 term makes bytes 1024 apart
// differ: index 0 gives 1, index 1024 gives 13314, which is 2 in a byte. Data moved by the length
// of a header therefore can't pass for data left in place.
std::string Pattern(size_t n) {
    std::string v(n, '\0');
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>(i * 13 + (i >> 10) + 1);
    return v;
}

// Reads the whole buffer at its current size. A refused read fails the test but still returns a
// string, zero-filled at first.
std::string Bytes(CMemoryMapFile& b) {
    std::string v(b.BufferSize(), '\0');
    EXPECT_TRUE(b.ReadData(0, v.data(), v.size()));
    return v;
}

VendorHeaderFields Fields() {
    VendorHeaderFields f{};
    SetFieldText(f, VendorField::Model, "MODEL-W");
    SetFieldText(f, VendorField::Memory, "KLMAG2GE4A");
    return f;
}

// The same fields as the tests pass to WriteVendorHeader, so the encoded bytes can be compared
// with the start of the buffer.
std::string Header() {
    const auto h = EncodeVendorHeader(Fields());
    return std::string(h.begin(), h.end());
}

class TvwVendorHeaderTest : public tvtest::IsolatedTest {
protected:
    // The model is set before the file is opened and mapped. The checks are EXPECT because ASSERT
    // can't be used in a function that returns a value.
    std::unique_ptr<CMemoryMapFile> Make(const std::string& bytes, const BufferModel& row) {
        auto b = std::make_unique<CMemoryMapFile>();
        b->SetModel(row);
        b->OpenBufferFile(-1);
        EXPECT_TRUE(b->CreateMapping(bytes.size()));
        EXPECT_TRUE(b->WriteData(0, bytes.data(), bytes.size()));
        return b;
    }
    RunFlag run{1};
};

TEST_F(TvwVendorHeaderTest, HeaderInFrontKeepsTheData) {
    // Two full windows and a rest of 300 bytes, so the move crosses window boundaries and ends in
    // a partial window.
    const std::string old = Pattern(2 * kWindowSize + 300);
    const std::string withHeader = Header() + old.substr(1024);
    struct Case {
        const char* name;
        bool tarvelW;
        std::string before, after;
    };
    for (const Case& c : {
             Case{"Tarvel-W: the last 1024 bytes fall off", true, old, Header() + old.substr(0, old.size() - 1024)},
             Case{"plain: the last 1024 bytes fall off", false, old, Header() + old.substr(0, old.size() - 1024)},
             Case{"Tarvel-W: a header there is rewritten in place", true, withHeader, withHeader},
         }) {
        SCOPED_TRACE(c.name);
        auto b = Make(c.before, c.tarvelW ? TarvelWBufferModel() : BufferModel{});
        ASSERT_TRUE(b->WriteVendorHeader(Fields(), &run));
        EXPECT_EQ(b->BufferSize(), c.after.size());
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print the whole binary buffer.
        EXPECT_TRUE(Bytes(*b) == c.after);
        EXPECT_FALSE(fs::exists(b->VendorTransientPath()));
        b->ReleaseFile();
    }
}

// A failure leaves the buffer file with its name, size and bytes, mapped; the
// data never stay behind in the transient file alone.
TEST_F(TvwVendorHeaderTest, FailedWriteLeavesTheBufferAsItWas) {
    const std::string old = Pattern(kWindowSize + 4000);
    struct Case {
        const char* name;
        bool blockRename;  // the transient name is taken by a folder that cannot be replaced
        int32_t runFlag;
    };
    for (const Case& c : {Case{"rename refused", true, 1}, Case{"stopped while copying", false, 0}}) {
        SCOPED_TRACE(c.name);
        tvtest::RecordingHost host;
        auto b = Make(old, TarvelWBufferModel());
        b->SetOwnerWindow(host.hwnd());
        const std::string path = b->BufferFilePath();
        const std::string transient = b->VendorTransientPath();
        // A file inside makes the transient path a non-empty folder, which a rename can't replace.
        if (c.blockRename) tvtest::WriteFile(transient + "/keep", "x");
        run = c.runFlag;
        host.clear();

        EXPECT_FALSE(b->WriteVendorHeader(Fields(), &run));
        // The flag is a fixture member, and the second write below needs it set again.
        run = 1;
        size_t errors = 0;
        for (const auto& m : host.messages())
            if (m.msg == UM_MESSAGE_REQUEST && m.wParam == MK_ERROR) ++errors;
        // Only the refused rename raises an error box; a stop raises none.
        EXPECT_EQ(errors, c.blockRename ? 1u : 0u);
        EXPECT_EQ(b->BufferFilePath(), path);
        ASSERT_TRUE(b->HasMapping());
        EXPECT_EQ(b->BufferSize(), old.size());
        EXPECT_TRUE(Bytes(*b) == old);
        EXPECT_EQ(fs::is_directory(transient), c.blockRename);
        EXPECT_FALSE(fs::is_regular_file(transient));

        if (c.blockRename) fs::remove_all(transient);
        // With the obstacle gone and the flag set, the same object must still take the header.
        EXPECT_TRUE(b->WriteVendorHeader(Fields(), &run));
        EXPECT_TRUE(b->ReadVendorHeader());
        b->SetOwnerWindow(nullptr);
        b->ReleaseFile();
    }
}

}  // namespace
