/*
 * Sends a control's message requests to a window, relays them to a parent and joins names for a
 * log line.
 */
#include "control/buffer/base/messages.h"

std::string ListedNames(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        // Only the last name gets " and ", so three names read "A, B and C".
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

LRESULT SendMessageRequest(HWND hwnd, MessageKind kind, const char* text) {
    return SendMessage(hwnd, UM_MESSAGE_REQUEST, kind, reinterpret_cast<LPARAM>(text));
}

void SendCommandStarted(HWND hwnd, CommandCode code) {
    SendMessage(hwnd, UM_MESSAGE_REQUEST, MK_COMMAND_STATE, MakeCommandNotice(code, CommandState::Started));
}

LRESULT RelayMessageRequest(HWND parent, WPARAM wParam, LPARAM lParam) {
    // WPARAM is unsigned, so a negative kind is also above 5 and is dropped.
    if (wParam > MK_COMMAND_STATE) return 0;
    LRESULT answer = SendMessage(parent, UM_MESSAGE_REQUEST, wParam, lParam);
    return wParam == MK_QUESTION ? answer : 0;
}
