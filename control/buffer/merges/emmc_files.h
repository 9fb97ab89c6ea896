// The file forms of the eMMC image merges: which files each dialog asks for,
// its labels and open-file filters, and the members a merge sets before the
// dialog opens and reads after OK. No widgets.
//
// Engine code opens a form through Make...Files(owner, forms) and DoModal(): the
// modal hook is asked first (ShownForm() gives the form to script), then the
// widgets installed by the control run; without widgets the answer is
// IDCANCEL.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "control/buffer/files/package_variant.h"
#include "platform/desktop.h"
#include "platform/wintypes.h"

namespace emmc_files {

// The three dialogs.
enum class Template { Smd, SmdModem, Tar };

// The file a row of a dialog names.
enum class Slot { Main, Modem, Cache, Tar1, Tar2, Tar3 };

// One row: a label over an edit box with its "Select" button.
struct Row {
    Slot slot;
    int labelId;  // 0: a label without an id
    const char* label;
    int editId;
    int buttonId;
};

inline constexpr const char* kMainLabel = "Main SMD Image";
inline constexpr const char* kCacheLabel = "Cache SMD Image";
inline constexpr const char* kModemLabel = "Modem SMD Image";
inline constexpr const char* kModemLabelSomeModels = "Modem SMD Image (Except for some models)";
// The merge type that asks for the WP7, CSC and mdm filters.
inline constexpr int kWp7MergeType = 274;

// One model's form of a dialog.
struct FormSpec {
    const char* name;  // the class name the modal hook is asked with
    int templateId;
    const char* caption;
    std::span<const Row> rows;
};

// One model's forms of the three dialogs; the buffer's variant names the set
// its merges open (PlainForms when it names none).
struct FormSet {
    FormSpec smd, smdModem, tar;
    // SetWp8Mode keeps only the low byte of its argument.
    bool wp8LowByte = false;

    const FormSpec& Of(Template t) const;
};
const FormSet& PlainForms();
const FormSet& FormsOf(const tvbuf::PackageVariant& variant);

// The plain forms' rows, caption and class name.
std::span<const Row> Rows(Template t);
const char* Caption(Template t);
const char* DialogName(Template t);

// The modem label a merge of `algorithm` shows: "Modem SMD Image" for 262,
// the template's text otherwise.
const char* ModemLabelFor(int algorithm);

// Filters of the Select buttons, in the form "text|pattern|...||".
std::string SmdFilter(Slot slot, BOOL wp8Mode);
std::string SmdModemFilter(Slot slot, int mergeType);
std::string TarFilter();

// The open-file request of a Select button: existing files, "*.*" as the
// default extension, no initial name.
platform::FileDialogRequest SelectRequest(const std::string& filter);

// What a dialog shows and hands back; the widgets derive from these.
class FileForm : public platform::IModalDialog, public platform::IPathForm {
public:
    explicit FileForm(Template t, const FormSet& forms = PlainForms()) : template_(t), forms_(&forms) {}
    Template Kind() const { return template_; }
    const FormSet& Forms() const { return *forms_; }
    const FormSpec& Spec() const { return forms_->Of(template_); }
    // The model's set this form shows.
    void UseForms(const FormSet& forms) { forms_ = &forms; }

    // Fills the path members in row order; rows beyond `paths` are left.
    void SetPaths(const std::vector<std::string>& paths) override;

    // The path member a row fills, or null for a slot the dialog lacks.
    virtual std::string* PathOf(Slot slot) = 0;
    virtual std::string FilterOf(Slot slot) const = 0;
    // The label text of a row when the dialog opens.
    virtual std::string LabelOf(const Row& row) const { return row.label; }

    // Without widgets: the modal hook's answer, else IDCANCEL.
    int DoModal() override;

protected:
    // Runs `show` with this form as the one ShownForm() returns.
    int Showing(const std::function<int()>& show);

private:
    Template template_;
    const FormSet* forms_;
};

// The form whose dialog runs on this thread, for a modal hook to fill.
FileForm* ShownForm();
template <class F>
F* Shown() {
    return dynamic_cast<F*>(ShownForm());
}

// Main and cache SMD image (template 209).
class SmdFiles : public FileForm {
public:
    explicit SmdFiles(const FormSet& forms = PlainForms()) : FileForm(Template::Smd, forms) {}
    std::string MainFilePath, CacheFilePath;
    std::string MainLabel = kMainLabel;
    std::string CacheLabel = kCacheLabel;
    BOOL Wp8Mode = FALSE;

    int SetWp8Mode(BOOL flag) {
        Wp8Mode = Forms().wp8LowByte ? (flag & 0xFF) : flag;
        return 0;
    }
    std::string* PathOf(Slot slot) override;
    std::string FilterOf(Slot slot) const override { return SmdFilter(slot, Wp8Mode); }
    std::string LabelOf(const Row& row) const override;
};

// Main, modem and cache SMD image (template 210).
class SmdModemFiles : public FileForm {
public:
    explicit SmdModemFiles(const FormSet& forms = PlainForms()) : FileForm(Template::SmdModem, forms) {}
    std::string MainFilePath, CacheFilePath, ModemFilePath;
    std::string ModemLabel;  // written over the modem label when the dialog opens
    int MergeType = 0;

    std::string* PathOf(Slot slot) override;
    std::string FilterOf(Slot slot) const override { return SmdModemFilter(slot, MergeType); }
    std::string LabelOf(const Row& row) const override;
};

// Up to three TAR archives (template 211).
class TarFiles : public FileForm {
public:
    explicit TarFiles(const FormSet& forms = PlainForms()) : FileForm(Template::Tar, forms) {}
    std::string TarFilePath1, TarFilePath2, TarFilePath3;

    std::string* PathOf(Slot slot) override;
    std::string FilterOf(Slot) const override { return TarFilter(); }
};

// Makers of the widget forms of a set; each may return null (no widgets on
// this thread), and the form without widgets is used.
struct Makers {
    std::function<std::unique_ptr<SmdFiles>(HWND owner, const FormSet& forms)> smd;
    std::function<std::unique_ptr<SmdModemFiles>(HWND owner, const FormSet& forms)> smdModem;
    std::function<std::unique_ptr<TarFiles>(HWND owner, const FormSet& forms)> tar;
};
// Installs the makers (empty: forms without widgets).
void SetMakers(Makers makers);

// The form of `forms` (a model's set, FormsOf(buffer variant)) over `owner`.
std::unique_ptr<SmdFiles> MakeSmdFiles(HWND owner, const FormSet& forms = PlainForms());
std::unique_ptr<SmdModemFiles> MakeSmdModemFiles(HWND owner, const FormSet& forms = PlainForms());
std::unique_ptr<TarFiles> MakeTarFiles(HWND owner, const FormSet& forms = PlainForms());

}  // namespace emmc_files
