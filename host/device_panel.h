// The window title, the form's device panel, the file panel and the free
// space of the program's file system: the refreshes that follow start-up, a
// model change and the commands that change the device, buffer or unit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/wintypes.h"

class CChildView;
class CModelFacade;

// --- Texts -----------------------------------------------------------------

// "Tarvel-K GUI(host) : lib", or with a firmware version
// "Tarvel-K GUI(host) : lib - FW Version : fw"; empty for a code that is none
// of the five models.
std::string TitleText(int32_t modelCode, std::string_view hostVersion, std::string_view libVersion,
                      std::string_view firmwareVersion);
// The title a firmware-version report sets: always the firmware form, also
// for an empty version.
std::string FirmwareTitleText(int32_t modelCode, std::string_view hostVersion, std::string_view libVersion,
                              std::string_view firmwareVersion);

// The host program's version in the about box's short form ("1.99"), read
// from the program file in `programFolder` (empty: the program's own folder).
std::string HostVersionText(const std::string& programFolder = {});

// A buffer size as "0x%010X (%d)": ten upper-case hexadecimal digits, then
// the decimal value in brackets.
std::string BufferSizeText(LONGLONG size);

// A decimal number grouped by threes with "," ("-" kept in front), no
// decimals: "1000023" -> "1,000,023".
std::string GroupDigits(std::string_view decimal);
// Byte counts as the file and free-space fields show them: "1,000,023 Bytes".
std::string FileSizeText(LONGLONG bytes);
std::string FreeSpaceText(ULONGLONG bytes);

// Total free bytes (not only those available to this user) of the file
// system that holds `path`; nothing when it cannot be asked.
std::optional<ULONGLONG> FreeDiskBytes(const std::string& path);

// --- Refreshes ---------------------------------------------------------------

// Device panel: device name, manufacturer, buffer size, adapter name,
// checksum and CRC of the current control.
void RefreshDevicePanel(CModelFacade& facade, CChildView& view);

// What the title refresh asks of the main frame.
struct TitleFrame {
    // The enable mask's model, header and menu-style rules, without a reset.
    std::function<void()> applyModelRules;
    // The frame's window text.
    std::function<void(const std::string& title)> setTitle;
};

// The whole refresh: the mask's rules, the title from the model, the host
// version (program file in `programFolder`, empty: the program's own
// folder), the control's library version and `firmwareVersion`, then the
// device panel when the form exists. Returns the title set.
std::string UpdateTitleAndStatus(CModelFacade& facade, const TitleFrame& frame, CChildView* view,
                                 const std::string& firmwareVersion, const std::string& programFolder = {});

// Free space of the file system of the program's folder (`programFolder`,
// empty: the program's own) into the free-space field, when the form exists.
void ShowFreeDiskSpace(CChildView* view, const std::string& programFolder = {});

// What the file panel shows of the file in a control's buffer: its path and
// its size ("1,024 Bytes"), read when the file opens for reading; the size
// is empty when the path names no file that opens (a merge of several files,
// an empty path), so that no earlier file's size stays.
struct FilePanelTexts {
    std::string name;
    std::string size;
};
FilePanelTexts FilePanelOf(const std::string& path);
void ShowFilePanelTexts(CChildView& view, const FilePanelTexts& texts);

// File panel after a file was opened or merged into the buffer: FilePanelOf
// the path, shown. FALSE when the file did not open.
BOOL ShowFileInfo(CChildView& view, const std::string& path);

// The device a control's buffer was made for, as the device panel names it,
// with the unit target: when it differs, the buffer was made anew.
struct BufferDevice {
    std::string manufacturer;
    std::string name;
    LONGLONG size = 0;
    int32_t unit = 0;
    bool operator==(const BufferDevice&) const = default;
};
// The current model's, with the unit target `unit` of its settings.
BufferDevice CurrentBufferDevice(CModelFacade& facade, int32_t unit);
