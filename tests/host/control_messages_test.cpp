// The main frame's handling of the control messages: as a table against a
// recording frame, then wired to a real form, log and facade over a fake
// control, and through a window the control's senders reach.
#include "host/control_messages.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMainWindow>
#include <QProgressBar>
#include <QStatusBar>
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "control/buffer/base/messages.h"
#include "host/form_view.h"
#include "host/gang_lamps.h"
#include "host/host_log.h"
#include "host/model_facade.h"
#include "models/tarvel_p/tarvel_p_values.h"
#include "models/tarvel_w/tarvel_w_values.h"
#include "models/tarvel_z/tarvel_z_values.h"
#include "tests/host/fake_model_fixture.h"
#include "tests/support/test_env.h"

namespace {

// Boxes shown, as "caption|text", answered from a script (IDOK when empty).
class ScriptedBoxes final : public platform::IDesktop {
public:
    // The three choosers return an empty optional and record nothing, so a handler that opened one
    // would leave no trace in the vectors below.
    std::optional<std::string> ChooseOpenFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseSaveFile(HWND, const platform::FileDialogRequest&) override { return {}; }
    std::optional<std::string> ChooseFolder(HWND, const std::string&, const std::string&, bool,
                                            const platform::FolderSelectionCheck&) override {
        return {};
    }
    // The box is recorded before the script is consulted, so a box is noted whatever its answer.
    // With answers {IDYES, IDNO} the first call returns IDYES, the second IDNO, and a third falls
    // back to IDOK.
    int MessageBox(HWND owner, platform::BoxKind kind, const std::string& caption, const std::string& text) override {
        owners.push_back(owner);
        kinds.push_back(kind);
        boxes.push_back(caption + "|" + text);
        if (answers.empty()) return IDOK;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    // Taken from the front, one per box. An answer no box asked for stays queued, so a test that
    // shows boxes in several rounds assigns this anew for each round.
    std::deque<int> answers;
    std::vector<std::string> boxes;
    std::vector<platform::BoxKind> kinds;
    std::vector<HWND> owners;
};

// A made-up handle that names no real window. It is only compared by value, so nothing may send
// messages to it.
HWND const kOwner = reinterpret_cast<HWND>(0x1234);
// Senders of a device change: a control of a model not shown, and the shown one.
LPARAM const kHiddenControl = 0x5670;
// Differs from kHiddenControl, so RecordingFrame treats it as not hidden and the device change
// goes the same way as one with no sender.
LPARAM const kShownControl = 0x5678;

// Records every change the handlers ask of the frame.
class RecordingFrame final : public IControlMessageFrame {
public:
    int32_t ModelCode() override { return model; }
    std::string HostVersion() override { return "1.99"; }
    std::string LibVersion() override { return "2.0.7"; }
    void SetTitle(const std::string& title) override { calls.push_back("title " + title); }
    void WriteLogFile(const std::string& text) override { calls.push_back("file " + text); }
    void AppendLogLine(const std::string& text) override { calls.push_back("line " + text); }
    void SetProgressRange(uint64_t range) override { calls.push_back("range " + std::to_string(range)); }
    void SetProgressPos(uint64_t position) override { calls.push_back("pos " + std::to_string(position)); }
    void PrepareGangLamps() override { calls.push_back("prepare"); }
    void RefreshGangStatus() override { calls.push_back("refresh"); }
    void ShowGangResult() override { calls.push_back("result"); }
    // The queue flag becomes part of the recorded text: "start 0 queued" means code 0 with a true
    // queue argument, "start 0" would mean the same code unqueued.
    BOOL StartCommand(int code, BOOL queue) override {
        calls.push_back("start " + std::to_string(code) + (queue ? " queued" : ""));
        return TRUE;
    }
    // The state is printed as a signed number, so a started command shows as -1 beside 1 for
    // succeeded and 0 for failed.
    void ReportCommandResult(int code, int state) override {
        calls.push_back("report " + std::to_string(code) + " " + std::to_string(state));
    }
    HWND BoxOwner() override { return kOwner; }
    // Exactly one handle counts as hidden. A sender of 0 and kShownControl both answer false.
    bool IsHiddenControl(HWND sender) override { return sender == reinterpret_cast<HWND>(kHiddenControl); }

    int32_t model = MODEL_TVK;
    // Holds the calls in the order they came. Comparing the whole vector therefore checks order
    // and number as well, and an empty expectation proves that the frame was left alone.
    std::vector<std::string> calls;
};

// Replaces the desktop with scripted boxes for the length of a test. A derived fixture that
// overrides SetUp or TearDown has to call these too, as FormMessagesTest does.
class ControlMessagesTest : public tvtest::IsolatedTest {
protected:
    void SetUp() override { platform::SetDesktop(&desktop); }
    // Runs before the fixture's members are destroyed, so the registered pointer is gone before
    // the desktop object it refers to.
    void TearDown() override { platform::SetDesktop(nullptr); }

    ScriptedBoxes desktop;
};

// The messages carry text as a bare pointer, so the string has to stay alive until Handle returns.
// The literals used here live for the whole program.
LPARAM Text(const char* text) { return reinterpret_cast<LPARAM>(text); }
// A firmware version travels in the first parameter, unlike the text of a message request, hence
// the second cast.
WPARAM TextW(const char* text) { return reinterpret_cast<WPARAM>(text); }

// Each row is one message with the frame calls, boxes and result it must give. Every row gets its
// own frame and handler object, so a firmware text kept by one row cannot affect the next.
TEST_F(ControlMessagesTest, EachMessageChangesTheFrameAsListed) {
    using V = std::vector<std::string>;
    const char* unitLine = "File Load ...";
    struct Row {
        const char* what;
        int32_t model;
        UINT msg;
        // Its meaning depends on the message: the text pointer of a firmware version, the
        // operation state, the range or position, the kind of device change, or the kind of
        // message request.
        WPARAM wParam;
        // For a device change this is the sending control's window, 0 when none is given. For a
        // message request it is the text pointer, or for MK_COMMAND_STATE a number with the
        // command code in the low word and the state in the high word.
        LPARAM lParam;
        std::deque<int> answers;
        // Only a question gives a nonzero result. Any box answer but IDYES comes back as IDNO, as
        // the row scripted with IDOK shows.
        LRESULT result;
        V calls;
        // Stays empty for a code that is no model (7 or 0), though the log line is still written.
        // A question then gets IDNO without asking, even where IDYES is scripted.
        V boxes;
    };
    // Notices are split by word: 0xFFFF0010 has low word 0x10 = 16 and high word 0xFFFF, read as
    // signed -1, giving "report 16 -1". Sign extension of 0xFFFF001A to a wider LPARAM changes
    // neither word, so it still reads 26 and -1. The range of 6,000,000,000 lies above the 32-bit
    // maximum of 4,294,967,295 and must arrive uncut.
    const Row rows[] = {
        {"firmware version", MODEL_TVK, UM_FIRMWARE_VERSION, TextW("V1.02"), 0, {}, 0,
         V{"title Tarvel-K GUI(1.99) : 2.0.7 - FW Version : V1.02",
           "file Tarvel-K GUI(1.99) : 2.0.7 - FW Version : V1.02."},
         {}},
        {"empty firmware version", MODEL_TVW, UM_FIRMWARE_VERSION, TextW(""), 0, {}, 0,
         V{"title Tarvel-W GUI(1.99) : 2.0.7 - FW Version : ", "file Tarvel-W GUI(1.99) : 2.0.7 - FW Version : ."},
         {}},
        {"no firmware text", MODEL_TVK, UM_FIRMWARE_VERSION, 0, 0, {}, 0, {}, {}},
        {"firmware on no model", 7, UM_FIRMWARE_VERSION, TextW("V1"), 0, {}, 0, V{"title ", "file ."}, {}},

        {"operation start", MODEL_TVK, UM_OPERATION_STATE, kOperationStart, 2, {}, 0, V{"prepare"}, {}},
        {"gang change", MODEL_TVK, UM_OPERATION_STATE, kOperationGangChanged, 0, {}, 0, V{"refresh"}, {}},
        {"gang change 32-bit", MODEL_TVK, UM_OPERATION_STATE, 0xFFFFFFFFu, 0, {}, 0, V{"refresh"}, {}},
        {"operation end", MODEL_TVK, UM_OPERATION_STATE, kOperationEnd, 0, {}, 0, V{"result"}, {}},
        {"operation state 2", MODEL_TVK, UM_OPERATION_STATE, 2, 0, {}, 0, {}, {}},

        {"range", MODEL_TVK, UM_PROGRESS_RANGE, 6'000'000'000ULL, CC_PROGRAM, {}, 0, V{"range 6000000000"}, {}},
        {"range 0", MODEL_TVK, UM_PROGRESS_RANGE, 0, CC_PROGRAM, {}, 0, {}, {}},
        {"position", MODEL_TVK, UM_PROGRESS_POS, 1500, CC_PROGRAM, {}, 0, V{"pos 1500"}, {}},
        {"position 0", MODEL_TVK, UM_PROGRESS_POS, 0, CC_PROGRAM, {}, 0, {}, {}},

        {"unit arrival", MODEL_TVK, UM_DEVICE_CHANGE, DBT_DEVICEARRIVAL, 0, {}, 0,
         V{"file Device arrival.", "start 0 queued"}, {}},
        {"unit removal", MODEL_TVW, UM_DEVICE_CHANGE, DBT_DEVICEREMOVECOMPLETE, 0, {}, 0,
         V{"file Device remove complete.", "start 0 queued"}, {}},
        {"other removal value", MODEL_TVW, UM_DEVICE_CHANGE, 7, 0, {}, 0,
         V{"file Device remove complete.", "start 0 queued"}, {}},
        {"unit selection changed", MODEL_TVK, UM_DEVICE_CHANGE, 0, 0, {}, 0, V{"start 0 queued"}, {}},
        {"removal from the shown model's control", MODEL_TVP, UM_DEVICE_CHANGE, DBT_DEVICEREMOVECOMPLETE, kShownControl,
         {}, 0, V{"file Device remove complete.", "start 0 queued"}, {}},
        {"arrival from a hidden model's control", MODEL_TVP, UM_DEVICE_CHANGE, DBT_DEVICEARRIVAL, kHiddenControl, {}, 0,
         {}, {}},
        {"removal from a hidden model's control", MODEL_TVP, UM_DEVICE_CHANGE, DBT_DEVICEREMOVECOMPLETE, kHiddenControl,
         {}, 0, {}, {}},
        {"selection change from a hidden model's control", MODEL_TVP, UM_DEVICE_CHANGE, 0, kHiddenControl, {}, 0, {},
         {}},

        {"error", MODEL_TVK, UM_MESSAGE_REQUEST, MK_ERROR, Text("Create buffer failed."), {}, 0,
         V{"file Error : Create buffer failed."}, V{"Tarvel-K Error|Create buffer failed."}},
        {"warning", MODEL_TVZ, UM_MESSAGE_REQUEST, MK_WARNING, Text("No device"), {}, 0,
         V{"file Warning : No device."}, V{"Tarvel-Z Warning|No device"}},
        {"information", MODEL_TVP, UM_MESSAGE_REQUEST, MK_INFORMATION, Text("Done"), {}, 0,
         V{"file Information : Done."}, V{"Tarvel-P Information|Done"}},
        {"information, null text", MODEL_TVN, UM_MESSAGE_REQUEST, MK_INFORMATION, 0, {}, 0,
         V{"file Information : ."}, V{"Tarvel-N Information|"}},
        {"question yes", MODEL_TVN, UM_MESSAGE_REQUEST, MK_QUESTION, Text("Overwrite?"), {IDYES}, IDYES,
         V{"file Question : Overwrite? - Yes."}, V{"Tarvel-N Question|Overwrite?"}},
        {"question no", MODEL_TVK, UM_MESSAGE_REQUEST, MK_QUESTION, Text("Overwrite?"), {IDNO}, IDNO,
         V{"file Question : Overwrite? - No."}, V{"Tarvel-K Question|Overwrite?"}},
        {"question closed otherwise", MODEL_TVW, UM_MESSAGE_REQUEST, MK_QUESTION, Text("Go?"), {IDOK}, IDNO,
         V{"file Question : Go? - No."}, V{"Tarvel-W Question|Go?"}},
        {"error on no model", 7, UM_MESSAGE_REQUEST, MK_ERROR, Text("Bad"), {}, 0, V{"file Error : Bad."}, {}},
        {"question on no model", 0, UM_MESSAGE_REQUEST, MK_QUESTION, Text("Go?"), {IDYES}, IDNO,
         V{"file Question : Go? - No."}, {}},
        {"log line", MODEL_TVK, UM_MESSAGE_REQUEST, MK_LOG, Text(unitLine), {}, 0, V{"line File Load ..."}, {}},
        {"log line on no model", 2, UM_MESSAGE_REQUEST, MK_LOG, Text(unitLine), {}, 0, V{"line File Load ..."}, {}},

        {"checksum started", MODEL_TVK, UM_MESSAGE_REQUEST, MK_COMMAND_STATE, 0xFFFF0010, {}, 0, V{"report 16 -1"}, {}},
        {"sign-extended notice", MODEL_TVK, UM_MESSAGE_REQUEST, MK_COMMAND_STATE,
         static_cast<LPARAM>(static_cast<int32_t>(0xFFFF001A)), {}, 0, V{"report 26 -1"}, {}},
        {"program succeeded", MODEL_TVK, UM_MESSAGE_REQUEST, MK_COMMAND_STATE,
         MakeCommandNotice(CC_PROGRAM, CommandState::Succeeded), {}, 0, V{"report 6 1"}, {}},
        {"program failed", MODEL_TVK, UM_MESSAGE_REQUEST, MK_COMMAND_STATE,
         MakeCommandNotice(CC_PROGRAM, CommandState::Failed), {}, 0, V{"report 6 0"}, {}},
        {"state 2", MODEL_TVK, UM_MESSAGE_REQUEST, MK_COMMAND_STATE, 0x00020006, {}, 0, V{"report 6 2"}, {}},
        {"code 40", 7, UM_MESSAGE_REQUEST, MK_COMMAND_STATE, 0x00010028, {}, 0, V{"report 40 1"}, {}},

        {"unknown kind", MODEL_TVK, UM_MESSAGE_REQUEST, 6, Text("x"), {IDYES}, 0,
         V{"file Unknown message request 6 ignored."}, {}},
        {"huge kind", MODEL_TVK, UM_MESSAGE_REQUEST, ~WPARAM{0}, 0, {}, 0,
         V{"file Unknown message request " + std::to_string(~WPARAM{0}) + " ignored."}, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        RecordingFrame frame;
        frame.model = r.model;
        CControlMessages messages(frame);
        // Assigning also drops answers left over from an earlier row, such as the IDYES that the
        // question on no model never uses.
        desktop.answers = r.answers;
        desktop.boxes.clear();
        desktop.owners.clear();

        const std::optional<LRESULT> result = messages.Handle(r.msg, r.wParam, r.lParam);
        // A message that changes nothing still has to count as handled, so 0 in an optional is
        // expected rather than an empty one. The assertion also guards the dereference that
        // follows.
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, r.result);
        EXPECT_EQ(frame.calls, r.calls);
        EXPECT_EQ(desktop.boxes, r.boxes);
        // Each box must be opened over the window the frame names. Rows without a box have no
        // owners, and the loop does nothing.
        for (HWND owner : desktop.owners) EXPECT_EQ(owner, kOwner);
    }
}

// The box texts of the USB rows end their sentences with a period of their
// own: the log line of each box ends with exactly one, in every box kind.
TEST_F(ControlMessagesTest, BoxTextsOfTheUsbRowsGetOnePeriodInTheLog) {
    // Runs every text through the three plain box kinds. "Create buffer failed." must be logged as
    // "Error : Create buffer failed." with no second period added, while the table above shows "No
    // device" gaining one.
    for (const ModelValues* row : {&TarvelWValues(), &TarvelZValues(), &TarvelPValues()}) {
        SCOPED_TRACE(row->modelName);
        const UsbLinkValues& usb = *row->usb;
        std::vector<const char*> texts{row->textNotFound,          usb.textFrameSendFailed,
                                       usb.textFrameReplyFailed,   usb.textPollSendFailed,
                                       usb.textPollReplyFailed,    "USB Data Send Timeout Error.",
                                       "USB Data Receive Timeout Error.", "Please update the firmware.",
                                       "Create buffer failed."};
        for (const char* text : texts) {
            // A model's values may leave a text null, and such an entry is skipped because the
            // search for the text below needs a real string.
            if (!text) continue;
            // Questions are left out because their line goes on after the text with the answer, as
            // in "Go? - No."
            for (const MessageKind kind : {MK_ERROR, MK_WARNING, MK_INFORMATION}) {
                RecordingFrame frame;
                // The log line names no model, so one fixed model serves the texts of all three.
                // It has to be a real one for the box to be shown.
                frame.model = MODEL_TVW;
                CControlMessages messages(frame);
                messages.Handle(UM_MESSAGE_REQUEST, kind, Text(text));
                // Stops here when nothing was logged, since front() on an empty vector is
                // undefined.
                ASSERT_EQ(frame.calls.size(), 1u);
                const std::string& line = frame.calls.front();
                EXPECT_EQ(line.find(".."), std::string::npos) << line;
                EXPECT_EQ(line.back(), '.') << line;
                // The text must appear whole, its own period included, so the single period may
                // not be reached by altering the text.
                EXPECT_NE(line.find(text), std::string::npos) << line;
            }
        }
    }
}

TEST_F(ControlMessagesTest, BoxesUseTheKindsIconAndOtherMessagesAreLeftToTheFrame) {
    RecordingFrame frame;
    CControlMessages messages(frame);
    // The script is empty, so each box is answered IDOK. Only the recorded kinds matter here, and
    // their order must follow the order of this list.
    for (WPARAM kind : {MK_ERROR, MK_WARNING, MK_INFORMATION, MK_QUESTION})
        messages.Handle(UM_MESSAGE_REQUEST, kind, Text("t"));
    EXPECT_EQ(desktop.kinds, (std::vector<platform::BoxKind>{platform::BoxKind::Error, platform::BoxKind::Warning,
                                                             platform::BoxKind::Information,
                                                             platform::BoxKind::Question}));

    // Drops the log lines of the four boxes, so that the final check sees only what the messages
    // below cause.
    frame.calls.clear();
    // The empty optional tells the caller that the message is not one of these handlers' own,
    // which differs from a handled message with result 0. The UINT casts give the braced list the
    // single type the loop needs.
    for (UINT msg : {UINT{WM_USER}, UINT{UM_JUMP_ADDRESS}, UINT{WM_USER + 7}})
        EXPECT_FALSE(messages.Handle(msg, 1, Text("t")).has_value()) << msg;
    EXPECT_TRUE(frame.calls.empty());
}

TEST_F(ControlMessagesTest, KeepsTheFirmwareVersionUntilTheModelChanges) {
    RecordingFrame frame;
    CControlMessages messages(frame);
    // A writable array rather than a literal, so the sender's copy can be changed after the call.
    char text[] = "V3.10";
    messages.OnFirmwareVersion(TextW(text), 0);
    text[0] = 'X';  // the sender's text is valid only during the call
    EXPECT_EQ(messages.FirmwareVersion(), "V3.10");
    // Null and empty differ: a null pointer leaves the version as it was, while the empty text
    // below replaces it.
    messages.OnFirmwareVersion(0, 0);
    EXPECT_EQ(messages.FirmwareVersion(), "V3.10");
    messages.OnFirmwareVersion(TextW(""), 0);
    EXPECT_EQ(messages.FirmwareVersion(), "");
    // Sets a version again first. The kept text is already empty at this point, so clearing it
    // straight away would prove nothing.
    messages.OnFirmwareVersion(TextW("V4"), 0);
    messages.ClearFirmwareVersion();
    EXPECT_EQ(messages.FirmwareVersion(), "");

    // An over-long text is cut, not read on without end.
    const std::string longText(CControlMessages::kMaxText + 100, 'v');
    // The text is 100 characters longer than the limit, and the check below expects exactly
    // kMaxText of them to be kept.
    messages.OnFirmwareVersion(TextW(longText.c_str()), 0);
    EXPECT_EQ(messages.FirmwareVersion().size(), CControlMessages::kMaxText);
}

// --- Wired to the form, the log and the facade ---------------------------------

class TestFormFrame final : public CFormMessageFrame {
public:
    using CFormMessageFrame::CFormMessageFrame;
    int RunningCommand() override { return running; }
    std::string HostVersion() override { return "1.99"; }
    void SetTitle(const std::string& t) override { title = t; }
    // Reports that nothing was started and records nothing. The tests with this frame look at the
    // form, the title and the log, not at commands.
    BOOL StartCommand(int, BOOL) override { return FALSE; }
    void ReportCommandResult(int, int) override {}
    HWND BoxOwner() override { return nullptr; }

    int running = -1;
    std::string title;
};

// Puts the real pieces in a chain: messages calls frame, which works on the form, the log and the
// facade. Only the controls behind the facade and the desktop's boxes are fakes.
class FormMessagesTest : public ControlMessagesTest {
protected:
    void SetUp() override {
        ControlMessagesTest::SetUp();
        // The current model decides the name in captions and titles, so the tests of this fixture
        // expect "Tarvel-K" unless they change the code.
        models.facade.SetModelCode(MODEL_TVK);
        view = new CChildView(models.facade);
        // The window takes ownership of the form here, so the fixture keeps a plain pointer and
        // must not delete it.
        window.setCentralWidget(view);
        window.statusBar();
        window.resize(560, 700);
        window.show();
        Settle();
        view->OnInitialUpdate();
        Settle();
        log.AttachPane(view->LogPane());
        frame.SetView(view);
    }
    void TearDown() override {
        // The log lets go of the pane while the form still exists, so it holds no pointer to a
        // widget that is about to be destroyed.
        log.AttachPane(nullptr);
        ControlMessagesTest::TearDown();
    }
    // Handling one event can post another, so the queue is worked through several times before a
    // test looks at the widgets.
    static void Settle() {
        for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    }
    // Flushes before reading so that the lines just logged are in the file. The path comes from
    // the log's own clock, not from a fixed name.
    std::string LogFile() {
        log.Flush();
        return tvtest::ReadFile(log.LogFilePath(log.Now()));
    }
    LampState Lamp(int site) const { return view->GangPanel()->SiteLamp(kSingleUnitPanel, site); }

    // The order of these members matters: frame is built from models and log, and messages from
    // frame. Destruction runs the other way, so no object outlives one it refers to.
    tvtest::FakeModels models{env, {MODEL_TVK}};
    QMainWindow window;
    CChildView* view = nullptr;
    CHostLog log{env.root()};
    TestFormFrame frame{models.facade, log};
    CControlMessages messages{frame};
};

TEST_F(FormMessagesTest, ProgressReachesTheStatusBarsBar) {
    QProgressBar* bar = view->ProgressBar();
    ASSERT_NE(bar, nullptr);
    // A range of 6,000,000,000 does not fit the int range of a QProgressBar, so the bar cannot
    // hold it directly. The label must still show 3,000,000,000 / 6,000,000,000 = 50 %.
    messages.Handle(UM_PROGRESS_RANGE, 6'000'000'000ULL, CC_DATA_DOWNLOAD);
    messages.Handle(UM_PROGRESS_POS, 3'000'000'000ULL, CC_DATA_DOWNLOAD);
    Settle();
    EXPECT_EQ(view->PercentLabel()->text(), "50 %");
    // Saved as the bar holds them, whatever scale it uses, to show that the zero range and zero
    // position below change neither.
    const int maximum = bar->maximum(), value = bar->value();
    messages.Handle(UM_PROGRESS_RANGE, 0, CC_DATA_DOWNLOAD);
    messages.Handle(UM_PROGRESS_POS, 0, CC_DATA_DOWNLOAD);
    Settle();
    EXPECT_EQ(bar->maximum(), maximum);
    EXPECT_EQ(bar->value(), value);

    frame.SetView(nullptr);  // no form yet: nothing to change, no crash
    messages.Handle(UM_PROGRESS_RANGE, 10, CC_READ);
    messages.Handle(UM_OPERATION_STATE, kOperationStart, 0);
}

TEST_F(FormMessagesTest, OperationStatesDriveTheLampsFromTheControlsMasks) {
    models.Answer(MODEL_TVK, "GetNETDeviceCount", Variant::I4(1));
    // Bit 0 stands for site 1, so 0x0007 means that sites 1 to 3 were started. The current mask
    // 0x0005 keeps sites 1 and 3.
    models.Answer(MODEL_TVK, "GetStartGangStatus", Variant::I2(0x0007));
    models.Answer(MODEL_TVK, "GetGangStatus", Variant::I2(0x0005));  // site 2 dropped out
    frame.running = CC_PROGRAM;

    messages.Handle(UM_OPERATION_STATE, kOperationStart, 0);
    Settle();
    // The start only empties the lamps. The masks, though already answering, take effect with the
    // gang change that follows.
    EXPECT_EQ(Lamp(1), LampState::Empty);
    messages.Handle(UM_OPERATION_STATE, kOperationGangChanged, 0);
    Settle();
    // Site 1 is in both masks and runs. Site 2 is in the start mask only and turns to Error, and
    // site 4, in neither, stays Empty.
    EXPECT_EQ(Lamp(1), LampState::Run);
    EXPECT_EQ(Lamp(2), LampState::Error);
    EXPECT_EQ(Lamp(4), LampState::Empty);
    messages.Handle(UM_OPERATION_STATE, kOperationEnd, 0);
    Settle();
    // At the end the sites still in the current mask turn to OK, while the one that dropped out
    // keeps its Error.
    EXPECT_EQ(Lamp(1), LampState::OK);
    EXPECT_EQ(Lamp(3), LampState::OK);
    EXPECT_EQ(Lamp(2), LampState::Error);

    models.facade.SetModelCode(7);  // no model: no units
    messages.Handle(UM_OPERATION_STATE, kOperationStart, 0);
    Settle();
    EXPECT_EQ(Lamp(1), LampState::NoUnit);
}

TEST_F(FormMessagesTest, OutsideTextCannotForgeLogLines) {
    models.Answer(MODEL_TVK, "GetLibVer", Variant::Bstr("2.0.7"));
    // The text imitates a line break followed by a time and a tab, the look of a new log entry.
    messages.Handle(UM_MESSAGE_REQUEST, MK_LOG, Text("File Load ...\r\n00:00:00\tforged"));
    messages.Handle(UM_MESSAGE_REQUEST, MK_ERROR, Text("bad.bin\nOK"));
    messages.Handle(UM_FIRMWARE_VERSION, TextW("V1\n2"), 0);
    Settle();

    // The title and the box get the text with its real line break. Only what goes to the log is
    // escaped.
    EXPECT_EQ(frame.title, "Tarvel-K GUI(1.99) : 2.0.7 - FW Version : V1\n2");
    EXPECT_EQ(desktop.boxes, (std::vector<std::string>{"Tarvel-K Error|bad.bin\nOK"}));
    const std::string file = LogFile();
    EXPECT_NE(file.find("\tFile Load ...\\r\\n00:00:00\tforged\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\tError : bad.bin\\nOK.\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\tTarvel-K GUI(1.99) : 2.0.7 - FW Version : V1\\n2.\n"), std::string::npos) << file;
    // Three messages must give exactly three line ends. A break that got through unescaped would
    // raise the count.
    int lines = 0;
    for (char c : file) lines += c == '\n';
    EXPECT_EQ(lines, 3) << file;
    EXPECT_NE(view->LogPane()->toPlainText().indexOf("File Load ...\\r\\n"), -1);
}

// A control's two-line box text keeps its line break in the box; its log
// line reads the break as a space, the answer behind it.
TEST_F(FormMessagesTest, AQuestionsLineBreakIsASpaceInItsLogLine) {
    const char* question = "You are downloading the buffer is empty.\r\nIs it really any download you?";
    const struct {
        MessageKind kind;
        int answer;
        const char* text;
        const char* logged;
    } cases[] = {
        {MK_QUESTION, IDNO, question,
         "\tQuestion : You are downloading the buffer is empty. Is it really any download you? - No.\n"},
        {MK_QUESTION, IDYES, question,
         "\tQuestion : You are downloading the buffer is empty. Is it really any download you? - Yes.\n"},
        {MK_WARNING, IDOK, "First line.\r\nSecond line.\r\nThird line.",
         "\tWarning : First line. Second line. Third line.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        desktop.answers = {c.answer};
        desktop.boxes.clear();
        // Dereferenced without a check because a message request always gives a result, whatever
        // its kind, as the table test shows.
        const LRESULT answer = *messages.Handle(UM_MESSAGE_REQUEST, c.kind, Text(c.text));
        if (c.kind == MK_QUESTION) {
            EXPECT_EQ(answer, c.answer);
        }
        EXPECT_EQ(desktop.boxes, (std::vector<std::string>{std::string("Tarvel-K ") +
                                                           (c.kind == MK_QUESTION ? "Question|" : "Warning|") +
                                                           c.text}));
        // The log file grows from case to case. The expected lines all differ, so finding one
        // proves that this case wrote it.
        const std::string file = LogFile();
        EXPECT_NE(file.find(c.logged), std::string::npos) << file;
        EXPECT_EQ(file.find("\\r\\n"), std::string::npos) << file;
    }
}

// A control's senders reach the handlers through the frame's window, from
// the worker thread, and get the handlers' answers.
TEST_F(ControlMessagesTest, ControlSendersGetTheHandlersAnswersThroughTheWindow) {
    RecordingFrame frame;
    CControlMessages messages(frame);
    // The window belongs to this thread, so the handlers run here while the worker waits in its
    // send. An unhandled message is answered with 0.
    HWND window = CreateMessageWindow([&](HWND, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
        return messages.Handle(msg, w, l).value_or(0);
    });
    ASSERT_NE(window, nullptr);
    desktop.answers = {IDYES, IDNO};

    std::atomic<bool> done{false};
    // Plain variables are enough: the worker writes them, and this thread reads them only after
    // the join.
    LRESULT first = 0, second = 0;
    std::thread worker([&] {
        first = SendMessageRequest(window, MK_QUESTION, "Erase first?");
        second = SendMessageRequest(window, MK_QUESTION, "Really?");
        SendCommandStarted(window, CC_CRC);
        SendMessage(window, UM_PROGRESS_RANGE, 100, CC_CRC);
        // Set before the post, so the pump that takes the posted message finds it true and the
        // loop ends. The other way round, the loop could go back to waiting with nothing left to
        // wake it.
        done = true;
        PostMessage(window, WM_USER + 7, 0, 0);  // wakes the pumping thread
    });
    // Joining at once would deadlock, because the worker's sends return only when this thread
    // pumps its messages.
    while (!done) {
        WaitMessage(-1);
        PumpMessages();
    }
    worker.join();
    DestroyWindow(window);

    EXPECT_EQ(first, IDYES);
    EXPECT_EQ(second, IDNO);
    // The calls appear in the order of the sends, since each send waits for its answer before the
    // worker goes on.
    EXPECT_EQ(frame.calls, (std::vector<std::string>{"file Question : Erase first? - Yes.",
                                                     "file Question : Really? - No.", "report 17 -1", "range 100"}));
}

// The sender of a device change against the controls the facade holds: the
// shown model's control is not hidden, another model's is, a window the
// facade does not know is not.
TEST_F(ControlMessagesTest, AControlOfAModelNotShownIsHidden) {
    tvtest::FakeModels models{env, {MODEL_TVK, MODEL_TVN}};
    CHostLog log{env.root()};
    TestFormFrame frame{models.facade, log};
    const HWND k = models.facade.m_TVK.GetSafeHwnd(), n = models.facade.m_TVN.GetSafeHwnd();
    // The rows below mean something only with two real and different windows.
    ASSERT_TRUE(k && n && k != n);
    const struct {
        int32_t shown;
        bool kHidden, nHidden;
    } rows[] = {{MODEL_TVK, false, true}, {MODEL_TVN, true, false}, {7, true, true}};
    // One frame serves all rows, so the answer has to follow the facade's current model at each
    // call. With code 7 no model is shown and both controls are hidden.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.shown);
        models.facade.SetModelCode(row.shown);
        EXPECT_EQ(frame.IsHiddenControl(k), row.kHidden);
        EXPECT_EQ(frame.IsHiddenControl(n), row.nHidden);
        // A missing sender is not hidden, which is why device changes with no window in the table
        // above are still acted on.
        EXPECT_FALSE(frame.IsHiddenControl(nullptr));
        EXPECT_FALSE(frame.IsHiddenControl(kOwner));
    }
}

}  // namespace
