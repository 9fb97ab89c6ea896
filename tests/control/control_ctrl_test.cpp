/*
 * Tests the control as its host sees it: a window that relays messages and device changes to the
 * parent, draws the model text, answers dispatch calls, and gives everything back on release. Most
 * tests drive the window with SendMessage or the platform's device events and then read what a
 * recording host received. The release tests count device notifications, watch on which thread
 * widgets die, and use a loopback server to see that the buffer file is gone before a unit's
 * session is closed. After the last Release() the control pointer is dead, so values needed later
 * are copied beforehand.
 */
#include <filesystem>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <QThread>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "control/dialogs/config_dlg.h"
#include "control/dialogs/sector_dlg.h"
#include "control/net/control_ctrl.h"
#include "control/core/dispatch_table.h"
#include "control/buffer/base/messages.h"
#include "control/core/model_values.h"
#include "models/tarvel_k/tarvel_k_values.h"
#include "platform/desktop.h"
#include "platform/devnotify.h"
#include "control/net/protocol.h"
#include "tests/net/loopback_server.h"
#include "tests/control/control_fixture.h"
#include "tests/support/recording_host.h"
#include "tests/support/test_env.h"

namespace {

// The tests expect changes of this interface class to be relayed and those of kOtherClass to be
// dropped.
constexpr GUID kWatchedClass = MakeGuid("{A355ED61-94A6-4B4E-8076-3DFA723B33EE}");
constexpr GUID kOtherClass = MakeGuid("{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");

// A control with its window under a recording host, as the host holds it.
class ControlWindowTest : public tvtest::ControlTest {
protected:
    void SetUp() override {
        ControlTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(IsWindow(hwnd));
    }

    // The host records other messages too, so only the device changes are picked out, in the order
    // received.
    std::vector<tvtest::RecordedMessage> DeviceChanges() const {
        std::vector<tvtest::RecordedMessage> out;
        for (const auto& m : host.messages())
            if (m.msg == UM_DEVICE_CHANGE) out.push_back(m);
        return out;
    }
};

TEST_F(ControlWindowTest, RelaysMessageRequestsToParent) {
    static const char kText[] = "Some text";
    const LPARAM text = reinterpret_cast<LPARAM>(kText);
    const LPARAM notice = MakeCommandNotice(CC_CHECKSUM, CommandState::Started);
    // Handed out one per question, in the order of the three MK_QUESTION rows below. 1234 is no
    // message box result; it shows that the host's answer is passed back unchanged.
    host.ScriptAnswers({IDYES, IDNO, 1234});
    // A host answer to a non-question never comes back from the control.
    host.OnMessage([](const tvtest::RecordedMessage&) -> LRESULT { return 77; });

    struct Case {
        WPARAM kind;
        LPARAM lParam;
        bool relayed;
        LRESULT result;
    };
    // The last two kinds are unknown and must not reach the host. 0x10000 has zero in its low 16
    // bits, so a control that cut the kind to a word would take it for kind 0.
    for (const Case& c : {Case{MK_ERROR, text, true, 0}, Case{MK_WARNING, text, true, 0},
                          Case{MK_INFORMATION, text, true, 0}, Case{MK_QUESTION, text, true, IDYES},
                          Case{MK_QUESTION, text, true, IDNO}, Case{MK_QUESTION, text, true, 1234},
                          Case{MK_LOG, text, true, 0}, Case{MK_COMMAND_STATE, notice, true, 0},
                          Case{6, text, false, 0}, Case{0x10000, text, false, 0}}) {
        SCOPED_TRACE("kind " + std::to_string(c.kind));
        // Forgets the recorded messages only; the later question rows still draw on the scripted
        // answers.
        host.clear();
        EXPECT_EQ(SendMessage(hwnd, UM_MESSAGE_REQUEST, c.kind, c.lParam), c.result);
        auto got = host.messages();
        if (!c.relayed) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].msg, UM_MESSAGE_REQUEST);
        EXPECT_EQ(got[0].wParam, c.kind);
        EXPECT_EQ(got[0].lParam, c.lParam);
    }
}

TEST_F(ControlWindowTest, DeviceChangeFilter) {
    // Notify raises the event through the platform layer, which knows just arrival and removal.
    // Send hands WM_DEVICECHANGE straight to the window, which allows other events, other record
    // types and missing data.
    enum class Via { Notify, Send };
    struct Case {
        const char* what;
        Via via;
        WPARAM event;
        GUID cls;
        DWORD type;
        bool nullData;
        int32_t runFlag;
        bool relayed;
    };
    // Route aside, each dropped row differs from a relayed one in a single field, so it shows that
    // this field alone stops the relay. For the run flag any nonzero value does, which is why both
    // 1 and -1 appear.
    const Case cases[] = {
        {"arrival", Via::Notify, DBT_DEVICEARRIVAL, kWatchedClass, DBT_DEVTYP_DEVICEINTERFACE, false, 0, true},
        {"removal", Via::Notify, DBT_DEVICEREMOVECOMPLETE, kWatchedClass, DBT_DEVTYP_DEVICEINTERFACE, false, 0, true},
        {"arrival while running", Via::Notify, DBT_DEVICEARRIVAL, kWatchedClass, DBT_DEVTYP_DEVICEINTERFACE, false, 1, false},
        {"removal while running", Via::Notify, DBT_DEVICEREMOVECOMPLETE, kWatchedClass, DBT_DEVTYP_DEVICEINTERFACE, false, -1, false},
        {"sent arrival", Via::Send, DBT_DEVICEARRIVAL, kWatchedClass, DBT_DEVTYP_DEVICEINTERFACE, false, 0, true},
        {"other class", Via::Send, DBT_DEVICEARRIVAL, kOtherClass, DBT_DEVTYP_DEVICEINTERFACE, false, 0, false},
        {"query remove", Via::Send, 0x8001, kWatchedClass, DBT_DEVTYP_DEVICEINTERFACE, false, 0, false},
        {"nodes changed", Via::Send, 0x0007, kWatchedClass, DBT_DEVTYP_DEVICEINTERFACE, false, 0, false},
        {"volume record", Via::Send, DBT_DEVICEARRIVAL, kWatchedClass, 2, false, 0, false},
        {"null data", Via::Send, DBT_DEVICEREMOVECOMPLETE, kWatchedClass, DBT_DEVTYP_DEVICEINTERFACE, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host.clear();
        ctrl->RunFlag = c.runFlag;
        if (c.via == Via::Notify) {
            platform::NotifyDeviceEvent(c.cls, c.event == DBT_DEVICEARRIVAL, "usb:1-2");
        } else {
            // The record lives on the stack; that is enough because SendMessage returns only after
            // the window has handled it.
            DEV_BROADCAST_DEVICEINTERFACE record{sizeof(DEV_BROADCAST_DEVICEINTERFACE), c.type, 0, c.cls, {0}};
            LPARAM data = c.nullData ? 0 : reinterpret_cast<LPARAM>(&record);
            // The answer is 0 whether the change was relayed or dropped.
            EXPECT_EQ(SendMessage(hwnd, WM_DEVICECHANGE, c.event, data), 0);
        }
        auto got = DeviceChanges();
        if (!c.relayed) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].wParam, c.event);
        // The control names itself as the sender.
        EXPECT_EQ(got[0].lParam, reinterpret_cast<LPARAM>(hwnd));
    }
}

TEST_F(ControlWindowTest, RefusesSecondWindowAndNullOut) {
    // Preset to a non-null value, so the null found afterwards proves that the refused call wrote
    // to it.
    HWND second = reinterpret_cast<HWND>(1);
    EXPECT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &second), E_UNEXPECTED);
    EXPECT_EQ(second, nullptr);
    // A window exists here too, yet the answer is E_POINTER: the null out pointer is checked
    // before the second window is refused.
    EXPECT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, nullptr), E_POINTER);
    // Still the one registration of the first window; the refused calls added none.
    EXPECT_EQ(platform::DeviceNotificationCount(), 1);
}

TEST_F(ControlWindowTest, DrawsModelTextAtTopLeftOnWhite) {
    auto* widget = static_cast<QWidget*>(ctrl->GetWidget());
    ASSERT_NE(widget, nullptr);
    EXPECT_TRUE(widget->isHidden());
    widget->resize(320, 80);
    // grab() renders the widget although it is hidden. The fixed 32-bit format makes the colour
    // tests below independent of the platform's pixmap format.
    QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(image.size(), QSize(320, 80));

    QFontMetrics fm(widget->font());
    // Measured with the widget's own font, so the box follows whatever font the machine has; the 2
    // extra pixels leave room for glyph edges.
    const QRect textBox(0, 0, fm.horizontalAdvance(QStringLiteral("Tarvel-K ActiveX")) + 2, fm.height() + 2);
    int dark = 0, stray = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            QRgb px = image.pixel(x, y);
            // Inside the box dark pixels are counted as text; outside it any pixel that is not
            // pure white is stray. The mask drops the alpha byte.
            if (textBox.contains(x, y)) {
                if (qGray(px) < 128) ++dark;
            } else if ((px & 0xFFFFFF) != 0xFFFFFF) {
                ++stray;
            }
        }
    // A loose lower bound: it shows that text was drawn without depending on glyph shapes.
    EXPECT_GT(dark, 30);
    EXPECT_EQ(stray, 0);
}

TEST_F(ControlWindowTest, AboutBoxThroughDispatch) {
    std::vector<std::string> asked;
    platform::SetModalHook([&](const std::string& name) -> std::optional<int> {
        asked.push_back(name);
        return IDOK;
    });
    Variant result;
    EXPECT_EQ(ctrl->Invoke(DISPID_ABOUTBOX, nullptr, 0, &result), S_OK);
    EXPECT_EQ(asked, std::vector<std::string>{"AboutBox"});
    EXPECT_TRUE(result.IsEmpty());

    DISPID id = 0;
    // The lower-case spelling finds the member too, as dispatch names are matched without regard
    // to case.
    EXPECT_EQ(ctrl->GetIDsOfNames("aboutbox", &id), S_OK);
    EXPECT_EQ(id, DISPID_ABOUTBOX);
}

TEST_F(ControlWindowTest, AboutBoxShowsDialog) {
    const auto [title, texts] = tvtest::ShownDialogTexts([&] { ctrl->AboutBox(); });
    EXPECT_EQ(title, QStringLiteral("About TarvelKActiveXA Control"));
    EXPECT_EQ(texts, QStringList{QStringLiteral("Tarvel-K ActiveX Control, Version 1.1")});
}

TEST_F(ControlWindowTest, UnboundMembersAreNotFound) {
    // 0 is the id of a default member and -1 that of an unknown name; neither may be taken for a
    // real member.
    for (DISPID id : {149, 0, -1}) {
        SCOPED_TRACE(id);
        Variant result;
        EXPECT_EQ(ctrl->Invoke(id, nullptr, 0, &result), DISP_E_MEMBERNOTFOUND);
    }
}

// The device notification goes with the window, however the window ends.
class NotificationReleaseTest : public tvtest::IsolatedTest {};

TEST_F(NotificationReleaseTest, ReleasedWithWindowOrObject) {
    for (bool destroyWindowFirst : {true, false}) {
        SCOPED_TRACE(destroyWindowFirst ? "window destroyed" : "object released");
        tvtest::RecordingHost host;
        auto* ctrl = new CTarvelKActiveXACtrl(TarvelKValues());
        HWND hwnd = nullptr;
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
        EXPECT_EQ(platform::DeviceNotificationCount(), 1);
        // In the other pass the window is still there at Release(), which then has to end it and
        // its notification itself.
        if (destroyWindowFirst) {
            EXPECT_EQ(ctrl->DestroyControlWindow(), S_OK);
            EXPECT_EQ(platform::DeviceNotificationCount(), 0);
            EXPECT_EQ(ctrl->GetWidget(), nullptr);
        }
        ctrl->Release();
        EXPECT_EQ(platform::DeviceNotificationCount(), 0);
        EXPECT_FALSE(IsWindow(hwnd));
        // An event raised now has no window to go to. The count of 0 also shows that neither
        // creating nor ending the window sent the host anything.
        platform::NotifyDeviceEvent(kWatchedClass, true, "usb:1-2");
        EXPECT_EQ(host.count(), 0u);
    }
}

// The control's widgets (its drawing surface and the two dialogs it keeps)
// belong to the GUI thread, whichever thread lets the control go.
class ControlReleaseTest : public tvtest::IsolatedTest {};

TEST_F(ControlReleaseTest, WidgetsAreDestroyedOnTheGuiThread) {
    struct Case {
        const char* what;
        bool onWorker;
        bool destroyWindowFirst;
    };
    for (const Case& c : {Case{"GUI thread", false, false}, Case{"worker", true, false},
                          Case{"worker, window destroyed first", true, true}}) {
        SCOPED_TRACE(c.what);
        tvtest::RecordingHost host;
        // The container given to the control. It outlives the control, so leftover children can be
        // looked for at the end.
        QWidget frame;
        auto* ctrl = new CTarvelKActiveXACtrl(TarvelKValues());
        HWND hwnd = nullptr;
        ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), &frame, &hwnd), S_OK);

        // Guards `destroyed`, since a slot could run on the worker thread.
        std::mutex mu;
        std::vector<std::string> destroyed;  // "name on gui" / "name elsewhere"
        QThread* gui = QThread::currentThread();
        auto watch = [&](QObject* object, const std::string& name) {
            ASSERT_NE(object, nullptr) << name;
            // No context object: the slot runs on the thread that deletes.
            QObject::connect(object, &QObject::destroyed, [&, name, gui] {
                std::lock_guard lock(mu);
                destroyed.push_back(name + (QThread::currentThread() == gui ? " on gui" : " elsewhere"));
            });
        };
        // Connected while the window exists, as the widget and the dialogs are there only after
        // its creation.
        watch(static_cast<QWidget*>(ctrl->GetWidget()), "widget");
        watch(&ctrl->Config(), "config");
        watch(&ctrl->SectorDlg(), "sector");
        // Destroying the window takes the drawing surface with it here on the GUI thread; the two
        // dialogs are left for the worker's release.
        if (c.destroyWindowFirst) {
            EXPECT_EQ(ctrl->DestroyControlWindow(), S_OK);
        }

        if (c.onWorker) {
            std::atomic<bool> done{false};
            std::thread worker([&] {
                ctrl->Release();
                done = true;
            });
            // The GUI thread keeps handling events and messages until Release() has returned on
            // the worker. Joining at once would block the very thread on which the widgets have to
            // be destroyed.
            while (!done) {
                QCoreApplication::processEvents();
                PumpMessages();
                std::this_thread::yield();
            }
            worker.join();
        } else {
            ctrl->Release();  // at once, without an event loop
        }
        // Sorted because only the thread is checked, not the order in which the widgets go.
        std::sort(destroyed.begin(), destroyed.end());
        EXPECT_EQ(destroyed, (std::vector<std::string>{"config on gui", "sector on gui", "widget on gui"}));
        EXPECT_FALSE(IsWindow(hwnd));
        EXPECT_EQ(platform::DeviceNotificationCount(), 0);
        EXPECT_TRUE(frame.findChildren<QWidget*>().isEmpty());
    }
}

// A member that throws answers an error to its caller; the control stays usable.
TEST_F(ControlReleaseTest, ThrowingMemberAnswersAnError) {
    auto* ctrl = new CTarvelKActiveXACtrl(TarvelKValues());
    // Without its window the control has no options yet, so these throw inside.
    Variant unit[] = {Variant::I4(1)};
    Variant result;
    EXPECT_EQ(ctrl->Invoke(dispid_k::GetNetIP, unit, 1, &result), DISP_E_EXCEPTION);
    EXPECT_TRUE(result.IsEmpty());
    // Called with no place for a result; the exception still has to come back as an error code.
    EXPECT_EQ(ctrl->Invoke(dispid_k::SetConfig, nullptr, 0, nullptr), DISP_E_EXCEPTION);

    tvtest::RecordingHost host;
    HWND hwnd = nullptr;
    ASSERT_EQ(ctrl->CreateControlWindow(host.hwnd(), nullptr, &hwnd), S_OK);
    // The same call with the same argument succeeds once the window exists, so the earlier failure
    // left no lasting harm.
    EXPECT_EQ(ctrl->Invoke(dispid_k::GetNetIP, unit, 1, &result), S_OK);
    EXPECT_EQ(result.vt(), VT_BSTR);
    ctrl->Release();
}

}  // namespace

TEST_F(ControlWindowTest, BufferReportsToTheHostAndGoesWithTheControl) {
    CMemoryMapFile& buf = ctrl->Buffer();
    EXPECT_EQ(buf.OwnerWindow(), host.hwnd());
    buf.OpenBufferFile(-1);
    ASSERT_TRUE(buf.CreateMapping(3 * 65536));
    // Copied, because the buffer object dies with the control and the path is needed afterwards.
    const std::string path = buf.BufferFilePath();
    EXPECT_TRUE(std::filesystem::exists(path));
    ctrl->Release();
    // The object is gone; the fixture's pointer is cleared so that it is not used or released
    // again.
    ctrl = nullptr;
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The owned objects go in their order: the buffer (and its file) before the
// link, which closes every unit's session as it goes.
TEST_F(ControlWindowTest, ReleaseDeletesTheBufferBeforeClosingTheUnits) {
    CMemoryMapFile& buf = ctrl->Buffer();
    buf.OpenBufferFile(-1);
    ASSERT_TRUE(buf.CreateMapping(65536));
    const std::string path = buf.BufferFilePath();

    // Atomic because the server's handler sets it on another thread; 1 means that the file still
    // existed when the closing request came in, 0 that it was gone.
    std::atomic<int> fileAtClose{-1};  // -1: no closing request seen
    {
        linktest::LoopbackServer server([&](int fd) {
            std::string text;
            // Ends when the connection closes or a frame cannot be read; frames other than the
            // closing request are passed over.
            while (linktest::ReadFrame(fd, text)) {
                if (text.find("&COM:CONNECT_CLOSE") == std::string::npos) continue;
                // Sampled when the request arrives and before it is answered, so it shows the
                // state at the moment of closing and not after the release.
                fileAtClose = std::filesystem::exists(path) ? 1 : 0;
                std::string reply;
                BuildResponse("TV-KAPA", reply, ProtocolCommand::CONNECT_CLOSE, "OK");
                linktest::WriteAll(fd, reply);
            }
        });
        ASSERT_GT(server.port(), 0);
        auto unit = std::make_unique<CNETDevice>();
        ASSERT_TRUE(unit->Socket.Create());
        unit->Socket.SetTimeouts(500, 500);
        ASSERT_TRUE(unit->Socket.Connect("127.0.0.1", server.port(), 500));
        // The link now owns the connected unit, so releasing the control is what closes its
        // session.
        ctrl->Link().Units.push_back(std::move(unit));

        ctrl->Release();
        ctrl = nullptr;
    }  // the server has seen the connection end
    // 0 proves two things at once: the closing request did arrive, or the value would still be -1,
    // and the buffer file had been deleted by then.
    EXPECT_EQ(fileAtClose.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}
