// The USB link of the USB controls: the open units of a control (unit list and
// unit records), their search with the interface chip's firmware load, the
// unit EEPROM, command frames and replies, the status poll, the break and the
// 32 KB block transfers. One model's differences come from its UsbLinkValues.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "control/buffer/base/messages.h"
#include "control/core/model_values.h"
#include "platform/message.h"
#include "platform/named_mutex.h"
#include "platform/usb.h"
#include "platform/wintypes.h"

namespace tvusb {

namespace detail {
struct TransferOutcome;
class RunWatch;
}

// Endpoints of a unit's interface 0.
constexpr uint8_t kEpFrameOut = 0x02;   // frames and download blocks
constexpr uint8_t kEpEepromOut = 0x04;  // EEPROM writes
constexpr uint8_t kEpReplyIn = 0x86;    // replies and upload blocks
constexpr uint8_t kEpEepromIn = 0x88;   // EEPROM reads; its packet size gives P

constexpr size_t kBlockBytes = 32768;
constexpr size_t kEepromBytes = 8192;
constexpr uint16_t kEepromUnitDigit = 0x1F3A;
constexpr uint16_t kEepromSerialText = 0x1F30;
constexpr uint16_t kEepromRevisionText = 0x1F20;
constexpr uint32_t kFrameFill = 0xAAAAAAAA;
// A frame needs at least P/2 + 10 words below its sum word.
constexpr uint16_t kMinPacketSize = 32;

enum UsbCommandCode : uint32_t {
    UC_BLANK = 0x10001,
    UC_PROGRAM = 0x10002,
    UC_READ = 0x10003,
    UC_VERIFY = 0x10004,
    UC_ERASE = 0x10005,
    UC_AUTO = 0x10006,
    UC_PROGRAM_VERIFY = 0x10008,
    UC_REPORT_DEVICE = 0x10010,
    UC_CHECKSUM = 0x10011,
    UC_ID_CHECK = 0x10020,
    UC_AUTO_MODE = 0x10030,
    UC_MODE_USB = 0x10040,
    UC_MODE_UART = 0x3001,
    UC_ADAPTER_CHECK = 0x10050,
    UC_EEPROM_PROTECT = 0x10060,
    UC_EEPROM_UNPROTECT = 0x10070,
    UC_SELECT_DEVICE = 0x4001,
    UC_QUERY_LIBRARY = 0xE001,
    UC_READ_LIBRARY = 0x5001,
    UC_LOAD_MEMORY = 0x6001,
    UC_START_BOOT = 0x7001,
    UC_DEBUG_BOOT = 0xAA55AA55,
    UC_RUN_DEBUG = 0x30000000,
    UC_RUN = 0x31000000,
    UC_UPLOAD = 0x8001,
    UC_UPLOAD_PART = 0x8002,
    UC_DOWNLOAD = 0x9001,
    UC_DOWNLOAD_PART = 0x9002,
    UC_DOWNLOAD_PACKAGE = 0xA001,
    UC_B001 = 0xB001,
    UC_C001 = 0xC001,
    UC_SECTOR_BLOCK = 0xF001,
    UC_CRC_TABLE = 0xF002,
    UC_POLL = 0xAAAA5555,
    UC_BREAK = 0xAAAA4444,
};

// A site mask of every site of a unit (site n is bit n - 1).
constexpr uint16_t kAllSites = 0xFFFF;

// The last reply of a unit as the control keeps it.
struct UsbUnitStatus {
    uint16_t progress = 0;
    uint16_t replyOperation = 0;
    uint16_t reserved = 0;
    uint16_t state = 0;  // 0 busy, 1 done, 3 accepted, else failed
    uint16_t startMask = 0;
    uint16_t siteMask = 0;
    uint16_t checksum = 0;
    uint16_t crc = 0;
    uint32_t packIndex = 0;
    uint32_t deviceNumber = 0;
    std::array<char, 17> firmwareId{};  // NUL-terminated
};

// Builds the P-word frame (4P bytes, little-endian words): fill, code at P/2,
// parameter, count, the command's own words, sum of words 0..P-2 in word P-1.
// `values` are the command-dependent a..d.
std::vector<uint8_t> BuildCommandFrame(const UsbLinkValues& link, uint16_t packetSize, uint32_t code,
                                       uint32_t parameter, uint32_t count, std::array<uint32_t, 4> values);

// Waits and hooks of the link; tests shorten the waits.
struct UsbTimings {
    std::function<void(uint32_t ms)> sleep;  // empty: real sleep
    int searchMutexWaitMs = 60000;           // the search gives up after it
    uint32_t chipLoadWaitMs = 100;           // after the chip firmware load
    uint32_t eepromWriteWaitMs = 100;        // after an EEPROM write
    uint32_t pollRoundMs = 1000;             // between two poll rounds
    uint32_t firmwareCheckWaitMs = 6000;     // before the firmware update request
    // A poll asked for no time-out waits this long for each exchange.
    uint32_t unboundedPollTimeoutMs = 60000;
    // Transfer time-outs; 0: the model's.
    uint32_t commandTimeoutMs = 0;
    uint32_t blockTimeoutMs = 0;
};

class CUSBDevice;

// Points at which a test can hold a thread of the link.
enum class LinkStep {
    BreakBeforeLock,  // the break thread found the unit owed; it takes the unit's I/O lock next
    BreakLockTaken,   // it holds that lock and the unit is still owed; the break frame goes next
    PollBeforeUnit,   // the status poll takes the unit's I/O lock for its exchange next
};
// Called on the thread at `step`; `running` is the flag that ends that
// thread's work (the break thread's, or the poll's run flag).
using LinkStepHook =
    std::function<void(LinkStep step, const CUSBDevice& unit, const std::atomic<int32_t>* running)>;

// The time-out a caller passes for a poll without one.
constexpr uint32_t kNoTimeout = 0xFFFFFFFF;
// Bytes of a reply the control reads; a shorter reply is refused.
constexpr size_t kReplyLayoutBytes = 38;

// One open unit.
class CUSBDevice {
public:
    CUSBDevice() = default;
    virtual ~CUSBDevice();
    CUSBDevice(const CUSBDevice&) = delete;
    CUSBDevice& operator=(const CUSBDevice&) = delete;

    std::unique_ptr<platform::usb::Device> device;
    platform::usb::UnitLocation location;
    int slot = -1;        // index in the sorted list of present units
    int unitNumber = 0;   // the digit in the unit's EEPROM
    uint16_t packetSize = 0;  // this unit's P
    std::unique_ptr<platform::NamedMutex> unitMutex;  // held while the record lives
    // Held for one frame and its reply, so frames from two threads (the poll
    // and the break) never come between a frame and its reply.
    std::timed_mutex ioMutex;
    // A Stop's break the unit has not been sent yet: set at once by Break(),
    // cleared under ioMutex by whichever thread sends the break. Nothing
    // else reaches the unit before it.
    std::atomic<bool> breakOwed{false};

    // A reply the unit still owes: its exchange ended before all of it came.
    struct OwedReply {
        size_t bytes = 0;  // the whole reply (its frame's size)
        size_t taken = 0;  // read of it so far
        std::chrono::steady_clock::time_point dueBy;  // its frame's time-out ends
    };
    // Oldest first. The unit answers its frames in order, so the next
    // exchange reads these off before it takes its own reply. Under ioMutex.
    std::deque<OwedReply> owed;

    // The unit's last reply, read and written whole.
    UsbUnitStatus Status() const;
    void SetStatus(const UsbUnitStatus& status);
    // Changes some fields of it in one step, so a change from another
    // thread (the break's, the poll's) is never lost in between.
    void UpdateStatus(const std::function<void(UsbUnitStatus&)>& change);
    void ClearStatus() { SetStatus(UsbUnitStatus{}); }
    // A status poll's start: the identifier of the last frame reply stays.
    void ClearPollStatus() {
        UsbUnitStatus s;
        s.firmwareId = Status().firmwareId;
        SetStatus(s);
    }

private:
    mutable std::mutex statusMu_;
    UsbUnitStatus status_;
};

// The open units of one control.
class CUSBLibrary {
public:
    // hostWindow gets every report; controlFolder holds the chip firmware.
    CUSBLibrary(const ModelValues& model, HWND hostWindow, std::string controlFolder, UsbTimings timings = {});
    virtual ~CUSBLibrary();
    CUSBLibrary(const CUSBLibrary&) = delete;
    CUSBLibrary& operator=(const CUSBLibrary&) = delete;

    const ModelValues& Model() const { return model_; }
    const UsbLinkValues& Link() const { return *model_.usb; }
    HWND HostWindow() const { return hostWindow_; }
    void SetHostWindow(HWND hwnd) { hostWindow_ = hwnd; }
    // The control's own window, which the host knows the control by.
    HWND ControlWindow() const { return controlWindow_; }
    void SetControlWindow(HWND hwnd) { controlWindow_ = hwnd; }
    // Asks the host for a new search: UM_DEVICE_CHANGE 0 with the control's
    // window as the sender.
    void ReportUnitsChanged();
    UsbTimings& Timings() { return timings_; }
    // Folder of the control's module file (chip firmware, "EEPROM.bin").
    const std::string& ControlFolder() const { return controlFolder_; }

    // Units and search state.
    std::vector<std::unique_ptr<CUSBDevice>> units;
    uint16_t PacketSize = 0;  // P of the last search (the largest over its units)
    bool found = false;       // the last search opened at least one unit

    // Opens up to two units (wanted -1) or the unit numbered `wanted`; with
    // skipHeld a unit another record or process holds is skipped. Returns the
    // number of open units.
    int FindUsbUnits(int wanted, int skipHeld);
    BOOL LoadUsbChipFirmware(platform::usb::Device& device, const std::string& imagePath);
    int CountPresentUnits();
    // No installer exists here: they answer as on a system without one.
    int DetectWindowsKind();
    BOOL InstallUsbDriver();
    BOOL ReadUnitEeprom(CUSBDevice& unit, uint16_t address, size_t length, uint8_t* buffer);
    BOOL WriteUnitEeprom(CUSBDevice& unit, uint16_t address, size_t length, const uint8_t* data);
    // Closes every unit. The breaks they are still owed go out first; on the
    // host window's thread, which never waits on a unit, each unit whose
    // break has not gone out is named instead.
    void RemoveAllUnits();

    // Frames, poll and break.
    BOOL SendCommandFrame(CUSBDevice& unit, uint32_t code, uint32_t parameter, uint32_t count, uint32_t a = 0,
                          uint32_t b = 0, uint32_t c = 0, uint32_t d = 0);
    // As SendCommandFrame; `wentOut` tells, whatever the result, whether at
    // least one byte of the frame reached the unit (a frame cut after its
    // first packet went out; one that moved no byte did not).
    BOOL SendCommandFrameTracked(CUSBDevice& unit, uint32_t code, uint32_t parameter, uint32_t count, bool& wentOut);
    // A cleared run flag ends the poll also while it waits for a reply or a
    // round (a model that polls the whole pass gives the rest of the pass a
    // short budget).
    BOOL PollUnitStatus(const std::atomic<int32_t>* runFlag, uint32_t timeoutMs, CommandCode operation);
    // Marks every unit as owed a break, sends the start message, then the
    // break frames go out on a thread of the list, each when its unit's
    // exchange in flight is over; the caller never waits for a unit. A frame,
    // poll, block or EEPROM request to a unit that still owes its break sends
    // the break first, on its own thread, so nothing overtakes it. A break
    // shows no box: its failure is one line naming the unit.
    void Break();
    // Whether break frames are still being sent.
    bool Breaking() const;
    // The operation ended with `atWork` still at work: each owes a break.
    // Each but `failed` (whose exchange has just failed; null: none) takes it
    // at once on the calling thread; `failed` takes it before anything else
    // goes to it.
    void OweBreaks(const std::vector<CUSBDevice*>& atWork, const CUSBDevice* failed);
    // Holds threads of the link at the points of LinkStep; set before they run.
    void SetStepHookForTest(LinkStepHook hook) { stepHook_ = std::move(hook); }

    // Block transfers to every open unit. A cleared run flag ends them with
    // FALSE between two packets.
    BOOL SendPackageToUnits(uint32_t parameter, size_t size, const uint8_t* data,
                            const std::atomic<int32_t>* runFlag = nullptr);
    BOOL SendBufferToUnits(uint32_t address, const std::string& name, const uint8_t* data, size_t size,
                           const std::atomic<int32_t>* runFlag = nullptr);
    BOOL SendFileToUnits(uint32_t address, const std::string& path, const std::atomic<int32_t>* runFlag = nullptr);

    // The control's own unit search. A block transfer that broke off (failed
    // or stopped) once a unit was told of its blocks runs it, so that no unit
    // waits for the rest and takes the next frame as block data.
    void SetSearchAgain(std::function<void()> search) { searchAgain_ = std::move(search); }
    // Ends such a transfer: the line that says so, a wait, the search. FALSE.
    BOOL EndBrokenTransfer();
    // The frame of a block transfer to `unit` failed: as EndBrokenTransfer,
    // unless no unit can wait for blocks (no unit before took the frame and
    // this one refused it by its reply state). FALSE.
    BOOL EndTransferFrameFailed(const CUSBDevice& unit, bool earlierTook);

    // One 32 KB block plus P bytes to one unit (`block` holds them all). A
    // failure is reported ("USB Data Send Timeout Error."); a stop is logged.
    BOOL SendBlock(CUSBDevice& unit, std::span<const uint8_t> block, const std::atomic<int32_t>* runFlag = nullptr);
    // One upload block of exactly 32 KB from a unit, read in transfers of at
    // most `chunk` bytes (P or 32768). A failure is reported ("USB Data
    // Receive Timeout Error."); a stop is logged.
    BOOL ReceiveBlock(CUSBDevice& unit, std::span<uint8_t> block, size_t chunk,
                      const std::atomic<int32_t>* runFlag = nullptr);

    // The unit as a log line names it: its place in the list from 1 and the
    // unit number of its EEPROM ("USB unit 2 (serial 1)").
    std::string UnitName(const CUSBDevice& unit) const;
    // A failure line with the unit named at its end: "<line> (USB unit 2,
    // serial 1)." for "<line>.".
    std::string UnitLine(const CUSBDevice& unit, std::string line) const;
    // The units named in one phrase: "USB unit 1 (serial 0), USB unit 2
    // (serial 1) and ...".
    std::string UnitNames(const std::vector<CUSBDevice*>& named) const;
    // "USB unit 2 (serial 1) was still at work when the operation ended: its
    // result is not known.", all of `atWork` in one line.
    std::string StillAtWorkLine(const std::vector<CUSBDevice*>& atWork) const;

    // Reports to the host window, and the waits of the link.
    void Report(MessageKind kind, const char* text);
    void Log(const std::string& line);
    void Wait(uint32_t ms);
    // Waits `ms` in slices that read the run flag; false when it was cleared.
    bool WaitRunning(uint32_t ms, const std::atomic<int32_t>* runFlag);

protected:
    // One frame and its reply with the unit's I/O lock held in `io`; the
    // lock is released once the transfers are over, before any report.
    // `watch` (null: none) may end the reply wait; `wentOut` (null: not
    // asked) tells whether any byte of the frame reached the unit.
    BOOL FrameExchange(CUSBDevice& unit, std::unique_lock<std::timed_mutex>& io, uint32_t code, uint32_t parameter,
                       uint32_t count, std::array<uint32_t, 4> values, detail::RunWatch* watch = nullptr,
                       bool* wentOut = nullptr);
    // A failed frame or poll: `line` (the unit named) in the log and the
    // row's time-out `text` (none: the line only) as an error box; a failure
    // before the frame was handed to the pipe shows `line` in the box instead.
    void ReportFailure(const std::string& line, const char* text, bool frameTried);
    // The window the calling thread reports to: the host window, or from the
    // break thread the list's relay to it (which teardown can cut off).
    HWND ReportWindow() const;
    // Ends the break thread: its exchange in flight stops within a slice.
    // With `closing` its reports in flight are dropped.
    void StopBreaks(bool closing);
    // What came of a break frame.
    enum class BreakEnd {
        Out,      // it went out (its reply may not have come)
        Gone,     // the unit was unplugged: not sent, named
        NotOut,   // it could not go out: named
        Stopped,  // `watch` ended it before any byte went out: still to send
    };
    // The break frame to `unit`, with its I/O lock held in `io` (released on
    // return); the unit's owed mark is cleared. A break the host sends on its
    // own raises no box: what went wrong is one line naming the unit. A unit
    // no longer where the search found it is not sent it.
    BreakEnd BreakExchange(CUSBDevice& unit, std::unique_lock<std::timed_mutex>& io, detail::RunWatch* watch);
    // Whether the unit is still plugged in where the search found it: at its
    // place with its address (a unit plugged in again gets another).
    bool StillPluggedIn(const CUSBDevice& unit) const;
    // Sends the break `unit` owes, if any, with its I/O lock held in `io`;
    // the lock is released for the break's reports and held again on
    // return. `watch` (null: none) may end the break's reply wait; false
    // when it stopped the break before it went, which stays owed.
    bool SendOwedBreak(CUSBDevice& unit, std::unique_lock<std::timed_mutex>& io, detail::RunWatch* watch = nullptr);
    // The same, taking the unit's I/O lock for it (so a break going out on
    // another thread is out on return).
    void SendOwedBreak(CUSBDevice& unit);
    // A unit the search opened again at the place of a closed record takes
    // over what that record was owed: replies already come are read off, the
    // others stay owed, past their time-out or not. The link knows its place
    // in the reply stream only by counting, so no time gives them up; only a
    // unit that was plugged in again since (another address at the place)
    // no longer sends them.
    void AdoptOwedReplies(CUSBDevice& unit);
    // Gives up what was owed at places where the search found no unit: one
    // that comes back was plugged in again.
    void DropOwedOfAbsentUnits(const std::vector<platform::usb::UnitInfo>& present);
    // A unit owed a break that the search no longer finds (unplugged, or
    // plugged in again since) is not sent it: it is named instead.
    void NameGoneUnitsOwedABreak(const std::vector<platform::usb::UnitInfo>& present);
    void AtStep(LinkStep step, const CUSBDevice& unit, const std::atomic<int32_t>* running) const {
        if (stepHook_) stepHook_(step, unit, running);
    }

    // The memory load (0x6001) of `size` bytes that `source` fills block by
    // block (offset, destination, length); false from it ends the load.
    BOOL SendLoad(uint32_t address, const std::string& name, uint64_t size,
                  const std::function<bool(uint64_t, uint8_t*, size_t)>& source,
                  const std::atomic<int32_t>* runFlag);

    // The end of a block transfer of `bytes`: TRUE when done, a stop logged,
    // a failure logged ("USB block not <what>: ...") and reported with `box`.
    BOOL BlockTransferEnd(const CUSBDevice& unit, const detail::TransferOutcome& out, size_t bytes, const char* what,
                          const char* box);

    const ModelValues& model_;
    HWND hostWindow_;
    HWND controlWindow_ = nullptr;
    std::string controlFolder_;
    UsbTimings timings_;

private:
    void SendBreaks(std::vector<CUSBDevice*> targets);
    // Closes the units; with `sendOwed` the breaks they are owed go out
    // first. A unit whose break did not go out is named.
    void CloseUnits(bool sendOwed);
    // "USB unit 2 (serial 1) was not stopped: <why>."
    std::string NotStoppedLine(const CUSBDevice& unit, const std::string& why) const;

    std::function<void()> searchAgain_;
    LinkStepHook stepHook_;

    // The break thread and what it is asked.
    mutable std::mutex breakMu_;
    std::thread breaker_;
    bool breaking_ = false;    // the thread runs
    bool breakAgain_ = false;  // a Break came while it ran: once more
    std::atomic<int32_t> breakRun_{1};  // cleared to end it
    HWND relay_ = nullptr;     // on the host window's thread
    // What closed records were owed, by their unit's place, with the unit's
    // address then.
    struct OwedAtPlace {
        uint8_t address = 0;
        std::deque<CUSBDevice::OwedReply> replies;
    };
    std::map<std::string, OwedAtPlace> owedByPlace_;
};

// The unit EEPROM members of the USB controls. The unit list's found flag
// tells whether a unit is open.
short ReadEEPROM(CUSBLibrary& units, short nUSBDevice);
BOOL WriteEEPROM(CUSBLibrary& units, short nUSBDevice, short nSerialNO);

}  // namespace tvusb
