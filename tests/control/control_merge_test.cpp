// The file merge command: the merge chosen by the selected device's image
// type, the path it hands back, and the types without a merge.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "control/buffer/merges/wifi_files.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "platform/desktop.h"
#include "tests/control/control_fixture.h"

namespace {

using Bytes = std::string;

constexpr const char* kDevice = "MERGE_DEV";
constexpr const char* kSmdTag = "EMMCSMDIMG";
const std::string kStarted = "UM_OPERATION_STATE 0 0";

void Put32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n, '\0');
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(i * 29 + seed);
    return b;
}

class FileMergeTest : public tvtest::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        if (HasFatalFailure()) return;
        ctrl->Buffer().OpenBufferFile(-1);
        ctrl->RunFlag = 1;
    }

    void Select(uint16_t algorithm, uint64_t size = 1 << 16) {
        TVKDeviceRecord r{};
        std::strncpy(r.Name, kDevice, sizeof r.Name - 1);
        r.Algorithm = algorithm;
        r.FileFamily = 2;
        r.Size = static_cast<int64_t>(size);
        r.Width = 8;
        r.ChecksumStart = 0;
        r.ChecksumEnd = static_cast<int64_t>(size - 1);
        r.BufferEnd = static_cast<int64_t>(size - 1);
        r.PinInfo = -1;
        r.Id[0].Offset = 0;
        r.Id[0].Count = 10;
        std::memcpy(r.Id[0].Bytes, kSmdTag, 10);
        tvtest::SelectFirstDevice(*ctrl, {r});
        ASSERT_TRUE(ctrl->CreateDeviceBuffer(ctrl->DeviceSize()));
        host.clear();
    }
    // Every dialog asked is recorded; it gets `paths` in row order, or is
    // cancelled when there are none.
    void Script(const std::vector<std::string>& paths) {
        asked.clear();
        platform::SetModalHook([this, paths](const std::string& name) -> std::optional<int> {
            asked.push_back(name);
            platform::IPathForm* form = platform::ShownPathForm();
            if (paths.empty() || !form) return IDCANCEL;
            form->SetPaths(paths);
            return IDOK;
        });
    }
    int32_t InvokeMerge(std::string* path) {
        Variant arg = Variant::BstrRef(path);
        Variant result;
        EXPECT_EQ(ctrl->Invoke(dispid_k::FileMerge, &arg, 1, &result), S_OK);
        return result.boolVal() ? TRUE : FALSE;
    }
    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = env.Path(name);
        tvtest::WriteFile(path, bytes);
        return path;
    }

    std::vector<std::string> asked;
};

TEST_F(FileMergeTest, EachImageTypeRunsItsMerge) {
    const struct Row {
        uint16_t algorithm;
        const char* dialog;  // the dialog its merge opens; null: no merge
    } rows[] = {
        {119, "CWIFIFileOpenDlg"},    {259, "CEMMCFileOpenDlg"},    {262, "CEMMCFileOpenDlg262"},
        {263, "CEMMCFileOpenDlg263"}, {264, "CEMMCFileOpenDlg263"}, {266, "CEMMCFileOpenDlg263"},
        {267, "CEMMCFileOpenDlg263"}, {268, "CEMMCFileOpenDlg"},    {271, "CEMMCFileOpenDlg262"},
        {272, "CEMMCFileOpenDlg"},    {273, "CEMMCFileOpenDlg273"}, {274, "CEMMCFileOpenDlg262"},
        {277, "CEMMCFileOpenDlg"},    {279, "CEMMCFileOpenDlg273"}, {280, "CEMMCFileOpenDlg"},
        {290, "CEMMCFileOpenDlg273"}, {400, "CEMMCFileOpenDlg273"}, {260, nullptr},
        {276, nullptr},               {289, nullptr},               {1, nullptr},
        {999, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.algorithm);
        Select(row.algorithm);
        if (HasFatalFailure()) return;
        Script({});
        std::string path = "untouched";
        EXPECT_FALSE(InvokeMerge(&path));
        EXPECT_EQ(path, "untouched");
        EXPECT_EQ(asked, row.dialog ? std::vector<std::string>{row.dialog} : std::vector<std::string>{});
        // The cancelled merge sends nothing of its own.
        EXPECT_EQ(Lines(), std::vector<std::string>{kStarted});
    }
}

TEST_F(FileMergeTest, SuccessHandsBackTheReportedPath) {
    // 259: a main SMD image of one partition and a cache image for it.
    Bytes main(1536, '\0');
    std::memcpy(main.data(), kSmdTag, 10);
    Put32(main, 16, 4096);  // size
    Put32(main, 20, 1536);  // offset
    Put32(main, 28, 5);     // id
    main += Pattern(4096, 1);
    Bytes cache(512, '\0');
    std::memcpy(cache.data(), "CSCSMDIMG", 9);
    Put32(cache, 20, 512);
    Put32(cache, 28, 5);
    cache += Pattern(4096, 2);
    const std::string mainPath = Write("main.smd", main), cachePath = Write("cache.smd", cache);

    const std::string conf = Write("image.conf", "nand:page_size:0x800\npartition:a:0x0:0x100:1:0x0\n");
    const std::string data = Write("image_data.bin", Pattern(3000, 3));

    const struct Row {
        uint16_t algorithm;
        std::vector<std::string> paths;
        std::string handedBack;
    } rows[] = {
        {119, {conf, data}, ""},
        {259, {mainPath, cachePath}, mainPath},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.algorithm);
        Select(row.algorithm);
        if (HasFatalFailure()) return;
        Script(row.paths);
        std::string path = "untouched";
        EXPECT_TRUE(InvokeMerge(&path));
        EXPECT_EQ(path, row.handedBack);
        EXPECT_EQ(Lines().front(), kStarted);
        EXPECT_NE(ctrl->GetCheckSumGUI(), "0000");
    }

    // A merge that fails leaves the path alone.
    Select(119);
    Script({conf, env.Path("missing.bin")});
    std::string path = "untouched";
    EXPECT_FALSE(InvokeMerge(&path));
    EXPECT_EQ(path, "untouched");
}

TEST_F(FileMergeTest, NoDeviceRecordsOnlyTheReason) {
    Script({});
    std::string path = "untouched";
    EXPECT_FALSE(InvokeMerge(&path));
    EXPECT_EQ(path, "untouched");
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(Lines(), std::vector<std::string>{"UM_MESSAGE_REQUEST 4 No device library: run Upload Library first."});
}

}  // namespace
