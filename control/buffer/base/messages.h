// Messages a control sends to its host window, message kinds and command codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/message.h"

constexpr UINT UM_FIRMWARE_VERSION = WM_USER + 1;
constexpr UINT UM_OPERATION_STATE = WM_USER + 2;
constexpr UINT UM_PROGRESS_RANGE = WM_USER + 3;
constexpr UINT UM_PROGRESS_POS = WM_USER + 4;
constexpr UINT UM_DEVICE_CHANGE = WM_USER + 5;
constexpr UINT UM_MESSAGE_REQUEST = WM_USER + 6;
// Sent inside a control only, from the Find and Jump dialogs to the buffer editor.
constexpr UINT UM_JUMP_ADDRESS = WM_USER + 16;

// wParam of UM_OPERATION_STATE.
constexpr WPARAM kOperationStart = 0;
constexpr WPARAM kOperationEnd = 1;
constexpr WPARAM kOperationGangChanged = static_cast<WPARAM>(-1);

enum MessageKind : WPARAM {
    MK_ERROR = 0,
    MK_WARNING = 1,
    MK_INFORMATION = 2,
    MK_QUESTION = 3,
    MK_LOG = 4,
    MK_COMMAND_STATE = 5,
};

enum CommandCode : uint16_t {
    CC_FIND = 0,
    CC_DOWNLOAD_FIRMWARE = 1,
    CC_UPLOAD_LIBRARY = 2,
    CC_READ = 3,
    CC_ERASE = 4,
    CC_BLANK = 5,
    CC_PROGRAM = 6,
    CC_VERIFY = 7,
    CC_AUTO = 8,
    CC_SELECT_DEVICE = 9,
    CC_FILE_OPEN = 10,
    CC_FILE_SAVE = 11,
    CC_DATA_DOWNLOAD = 12,
    CC_DATA_UPLOAD = 13,
    CC_CHECKSUM_UNITS = 14,
    CC_CHECKSUM_CONTROL = 15,
    CC_CHECKSUM = 16,
    CC_CRC = 17,
    CC_ID_CHECK = 18,
    CC_DOWNLOAD_START_BOOT = 19,
    CC_DOWNLOAD_DEBUG_BOOT = 20,
    CC_DOWNLOAD_CALIBRATION_BOOT = 21,
    CC_DOWNLOAD_PACKAGE = 22,
    CC_DOWNLOAD_USB_FIRMWARE = 23,
    CC_PROGRAM_VERIFY = 24,
    CC_DOWNLOAD_SELECTED_PACKAGE = 25,
    CC_CLEAR_BUFFER = 26,
    CC_READ_DEVICE = 27,
    CC_DEVICE_LIST_EXPORT = 28,
    CC_SEARCH = 29,
    CC_SWAP = 30,
    CC_CONFIGURATION = 31,
    CC_HEADER = 32,
    CC_DOWNLOAD_CRC_TABLE = 33,
    CC_ADAPTER_CHECK = 34,
    CC_FILE_MERGE = 35,
    CC_ADD_DEVICE = 36,
};
constexpr int kCommandCodeCount = 37;

// State in the high word of a kind-5 command notice.
enum class CommandState : int16_t { Started = -1, Failed = 0, Succeeded = 1 };

// lParam of a kind-5 notice: code in the low 16 bits, state in the high 16.
constexpr LPARAM MakeCommandNotice(CommandCode code, CommandState state) {
    return static_cast<LPARAM>(static_cast<uint32_t>(static_cast<uint16_t>(state)) << 16 | code);
}
constexpr CommandCode NoticeCode(LPARAM lParam) { return static_cast<CommandCode>(lParam & 0xFFFF); }
constexpr CommandState NoticeState(LPARAM lParam) {
    return static_cast<CommandState>(static_cast<int16_t>((static_cast<uint32_t>(lParam) >> 16) & 0xFFFF));
}

static_assert(MakeCommandNotice(CC_CHECKSUM, CommandState::Started) == 0xFFFF0010);
static_assert(MakeCommandNotice(CC_CRC, CommandState::Started) == 0xFFFF0011);
static_assert(MakeCommandNotice(CC_CLEAR_BUFFER, CommandState::Started) == 0xFFFF001A);

// Names as a log line lists them: "A", "A and B", "A, B and C".
std::string ListedNames(const std::vector<std::string>& names);

// Sends a text message request (kinds 0 to 4) to `hwnd` and returns the result
// (IDYES / IDNO for a question).
LRESULT SendMessageRequest(HWND hwnd, MessageKind kind, const char* text);
// Sends the kind-5 start notice of `code`.
void SendCommandStarted(HWND hwnd, CommandCode code);

// The control window's relay of UM_MESSAGE_REQUEST to its parent: kinds 0 to 5
// go on to `parent` with the same wParam and lParam; the parent's answer is
// returned for a question, 0 otherwise; kinds above 5 are dropped.
LRESULT RelayMessageRequest(HWND parent, WPARAM wParam, LPARAM lParam);
