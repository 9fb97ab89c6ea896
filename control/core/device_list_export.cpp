/*
 * Writes the list through a SafeOutputFile and reports progress to a window. Only the final Commit
 * replaces the target, so an earlier return keeps the old list.
 */
#include "control/core/device_list_export.h"

#include "control/buffer/formats/binary_files.h"
#include "control/buffer/base/messages.h"
#include "platform/message.h"

bool ExportDeviceList(const std::string& path, int32_t count, const std::function<std::string(int32_t)>& line,
                      HWND notify) {
    tvbuf::SafeOutputFile file(path);
    if (!file.ok()) return false;
    const auto post = [notify](UINT msg, WPARAM w, LPARAM l) {
        if (notify) SendMessage(notify, msg, w, l);
    };
    post(UM_OPERATION_STATE, kOperationStart, 0);
    post(UM_PROGRESS_RANGE, static_cast<WPARAM>(count), CC_DEVICE_LIST_EXPORT);
    for (int32_t i = 0; i < count; ++i) {
        const std::string text = line(i);
        // The text is written exactly as returned, so `line` must supply its own line break.
        if (!file.Write(text.data(), text.size())) return false;  // the old list stays
        post(UM_PROGRESS_POS, static_cast<WPARAM>(i), CC_DEVICE_LIST_EXPORT);
    }
    // The loop ends at position count - 1; this completes the range, also when count is 0.
    post(UM_PROGRESS_POS, static_cast<WPARAM>(count), CC_DEVICE_LIST_EXPORT);
    return file.Commit();
}
