// The silent file commands show no box, whatever a reader or writer has to
// say: its warnings and errors reach the owner as log lines.
#pragma once

#include "control/buffer/base/messages.h"
#include "control/buffer/storage/memory_map_file.h"
#include "platform/message.h"

namespace tvbuf {

// While it lives, the buffer's messages go through a window of the calling
// thread that passes them on to the owner, boxes as log lines (a question
// stays a question).
class BoxesAsLogLines {
public:
    explicit BoxesAsLogLines(CMemoryMapFile& buf) : buf_(buf), owner_(buf.OwnerWindow()) {
        if (!owner_) return;
        const HWND owner = owner_;
        relay_ = CreateMessageWindow([owner](HWND, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (msg != UM_MESSAGE_REQUEST && msg != UM_PROGRESS_RANGE && msg != UM_PROGRESS_POS) return 0;
            if (msg == UM_MESSAGE_REQUEST && wParam <= MK_INFORMATION) wParam = MK_LOG;
            return SendMessage(owner, msg, wParam, lParam);
        });
        if (relay_) buf_.SetOwnerWindow(relay_);
    }
    ~BoxesAsLogLines() {
        if (!relay_) return;
        buf_.SetOwnerWindow(owner_);
        DestroyWindow(relay_);
    }
    BoxesAsLogLines(const BoxesAsLogLines&) = delete;
    BoxesAsLogLines& operator=(const BoxesAsLogLines&) = delete;

private:
    CMemoryMapFile& buf_;
    HWND owner_;
    HWND relay_ = nullptr;
};

}  // namespace tvbuf
