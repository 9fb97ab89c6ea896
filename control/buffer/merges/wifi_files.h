// The file form of the NAND image merge: the partition configuration file and
// the image data file, their labels and open-file filters. No widgets.
//
// Engine code opens the form through MakeWifiFiles(owner, ids) and DoModal():
// the modal hook of the model's dialog name ("CWIFIFileOpenDlg" unless the
// ids say otherwise) is asked first (ShownWifiFiles() gives the form to
// fill), then the widgets installed for those ids, else the general ones,
// run; without widgets the answer is IDCANCEL.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.h"
#include "platform/wintypes.h"

namespace wifi_files {

inline constexpr int kTemplate = 215;
inline constexpr const char* kCaption = "WIFI Display File Merge";
inline constexpr const char* kDialogName = "CWIFIFileOpenDlg";
inline constexpr const char* kConfigLabel = "Partition Header File Example(image.conf)";
inline constexpr const char* kImageLabel = "Image Data File Example (image_data.bin)";

// Control ids of the two rows.
inline constexpr int kConfigLabelId = 229;
inline constexpr int kImageLabelId = 230;
inline constexpr int kConfigEditId = 231;
inline constexpr int kImageEditId = 232;
inline constexpr int kConfigSelectId = 233;
inline constexpr int kImageSelectId = 234;

// The template and control ids of one model's dialog and the name its modal
// hook is asked under; the texts are the same.
struct DialogIds {
    int templateId;
    int configLabel, imageLabel;
    int configEdit, imageEdit;
    int configSelect, imageSelect;
    std::string_view dialogName = kDialogName;

    friend bool operator==(const DialogIds&, const DialogIds&) = default;
};
inline constexpr DialogIds kPlainIds{kTemplate,     kConfigLabelId,  kImageLabelId,  kConfigEditId,
                                     kImageEditId,  kConfigSelectId, kImageSelectId};

enum class Slot { Config, Image };

// The open-file request of a row's "Select" button: existing files, the
// row's filter and default extension.
platform::FileDialogRequest SelectRequest(Slot slot);

// What the dialog shows and hands back; the widgets derive from this.
class WifiFiles : public platform::IModalDialog, public platform::IPathForm {
public:
    std::string ConfigLabel = kConfigLabel;
    std::string ImageLabel = kImageLabel;
    std::string ConfigFilePath, ImageFilePath;
    // The model's template and control ids, set when the form is made.
    DialogIds Ids = kPlainIds;

    std::string* PathOf(Slot slot) { return slot == Slot::Config ? &ConfigFilePath : &ImageFilePath; }
    // The configuration file, then the image data file.
    void SetPaths(const std::vector<std::string>& paths) override;

    // Without widgets: the answer of the modal hook of Ids.dialogName, else
    // IDCANCEL.
    int DoModal() override;

protected:
    // Runs `show` with this form as the one ShownWifiFiles() returns.
    int Showing(const std::function<int()>& show);
};

// The form whose dialog runs on this thread, for a modal hook to fill.
WifiFiles* ShownWifiFiles();

using Maker = std::function<std::unique_ptr<WifiFiles>(HWND owner)>;
// Installs the general maker of the widget form (empty: the form without
// widgets); it may return null, and the form without widgets is used.
void SetMaker(Maker maker);
// Installs the maker of the dialog with these ids in place of the general one
// (empty: the general one again).
void SetMaker(const DialogIds& ids, Maker maker);
// The form of the model whose ids are given, from the maker of those ids,
// else the general one.
std::unique_ptr<WifiFiles> MakeWifiFiles(HWND owner, const DialogIds& ids = kPlainIds);

}  // namespace wifi_files
