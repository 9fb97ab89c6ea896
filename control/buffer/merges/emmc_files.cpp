/*
 * Supplies the eMMC image merges with their file dialogs: constant tables give each dialog its
 * rows, and a form object carries the chosen paths. A Make...Files call tries the installed maker
 * for a widget form and falls back to the plain form. The plain DoModal runs inside Showing, which
 * makes the form visible to a modal hook on the same thread. The makers are shared by all threads
 * and guarded by one mutex.
 */
#include "control/buffer/merges/emmc_files.h"

#include <array>
#include <mutex>
#include <optional>

namespace emmc_files {
namespace {

constexpr std::array<Row, 2> kSmdRows = {{
    {Slot::Main, 227, kMainLabel, 214, 215},
    {Slot::Cache, 228, kCacheLabel, 216, 217},
}};

constexpr std::array<Row, 3> kSmdModemRows = {{
    {Slot::Main, 0, kMainLabel, 224, 225},
    {Slot::Modem, 226, kModemLabelSomeModels, 222, 223},
    {Slot::Cache, 0, "Cache SMD Image (Except for some models)", 216, 217},
}};

constexpr std::array<Row, 3> kTarRows = {{
    {Slot::Tar1, 0, "eMMC(TAR) File #1", 227, 228},
    {Slot::Tar2, 0, "eMMC(TAR) File #2", 229, 230},
    {Slot::Tar3, 0, "eMMC(TAR) File #3", 231, 232},
}};

// The row spans view the constexpr arrays above, which last as long as the program; a span over a
// local array would dangle.
constexpr FormSet kPlainForms{
    {"CEMMCFileOpenDlg", 209, "eMMC File Open", kSmdRows},
    {"CEMMCFileOpenDlg262", 210, "eMMC File Open", kSmdModemRows},
    {"CEMMCFileOpenDlg263", 211, "eMMC(TAR) File Merge", kTarRows},
    false,
};

constexpr int kModemLabelAlgorithm = 262;

// Per thread, so dialogs on two threads do not see each other's form. It owns nothing; Showing
// sets and restores it.
thread_local FileForm* t_shown = nullptr;

std::mutex& MakersMutex() {
    static std::mutex mu;
    return mu;
}

Makers& InstalledMakers() {
    static Makers makers;
    return makers;
}

// `which` picks one of the makers. It is copied under the lock and called after the lock is
// released, because a maker that called SetMakers or opened another form would otherwise deadlock
// on the mutex.
template <class Form>
std::unique_ptr<Form> Make(std::function<std::unique_ptr<Form>(HWND, const FormSet&)> Makers::*which, HWND owner,
                           const FormSet& forms) {
    std::function<std::unique_ptr<Form>(HWND, const FormSet&)> maker;
    {
        std::lock_guard lock(MakersMutex());
        maker = InstalledMakers().*which;
    }
    // Calling an empty std::function throws, hence the test. A maker that returns null falls
    // through to the plain form.
    if (maker)
        if (std::unique_ptr<Form> form = maker(owner, forms)) return form;
    return std::make_unique<Form>(forms);
}

}  // namespace

const FormSpec& FormSet::Of(Template t) const {
    switch (t) {
        case Template::Smd: return smd;
        case Template::SmdModem: return smdModem;
        case Template::Tar: break;
    }
    return tar;
}

const FormSet& PlainForms() { return kPlainForms; }
// The result is a reference and FileForm keeps its address, so a variant's set must outlive the
// forms made from it.
const FormSet& FormsOf(const tvbuf::PackageVariant& variant) {
    return variant.emmcForms ? *variant.emmcForms : kPlainForms;
}

std::span<const Row> Rows(Template t) { return kPlainForms.Of(t).rows; }
const char* Caption(Template t) { return kPlainForms.Of(t).caption; }
const char* DialogName(Template t) { return kPlainForms.Of(t).name; }

const char* ModemLabelFor(int algorithm) {
    return algorithm == kModemLabelAlgorithm ? kModemLabel : kModemLabelSomeModels;
}

std::string SmdFilter(Slot slot, BOOL wp8Mode) {
    if (slot == Slot::Cache)
        return wp8Mode ? "Cache SMD Image File(*.csc)|*.csc;|Cache SMD Image File(*.*)|*.*||"
                       : "Cache SMD Image File(*.*)|*.*||";
    return wp8Mode ? "WP8 Image File(*.WP8)|*.WP8;|Main SMD Image File(*.*)|*.*||" : "Main SMD Image File(*.*)|*.*||";
}

std::string SmdModemFilter(Slot slot, int mergeType) {
    const bool wp7 = mergeType == kWp7MergeType;
    switch (slot) {
        case Slot::Cache:
            return wp7 ? "Cache SMD Image File(*.CSC)|*.CSC|All File(*.*)|*.*||" : "Cache SMD Image File(*.*)|*.*||";
        case Slot::Modem:
            return wp7 ? "Modem SMD Image File(*.mdm)|*.mdm|All File(*.*)|*.*||" : "Modem SMD Image File(*.*)|*.*||";
        default:
            return wp7 ? "Main SMD Image File(*.WP7)|*.WP7|All File(*.*)|*.*||" : "Main SMD Image File(*.*)|*.*||";
    }
}

std::string TarFilter() { return "eMMC TAR File(*.*)|*.*||"; }

platform::FileDialogRequest SelectRequest(const std::string& filter) {
    platform::FileDialogRequest r;
    r.filter = filter;
    r.defaultExtension = "*.*";
    r.mustExist = true;
    return r;
}

int FileForm::DoModal() {
    return Showing([this] { return platform::RunModalHook(Spec().name).value_or(IDCANCEL); });
}

// Path k goes to row k of the form's own set: with the plain SmdModem rows, two paths fill Main
// and Modem and leave Cache as it was. Surplus paths are ignored.
void FileForm::SetPaths(const std::vector<std::string>& paths) {
    const std::span<const Row> rows = Spec().rows;
    for (size_t k = 0; k < rows.size() && k < paths.size(); ++k)
        if (std::string* path = PathOf(rows[k].slot)) *path = paths[k];
}

// Restore remembers the form shown before, so a dialog opened from within another hands back to
// the outer one, also when `show` throws. `scope` is declared last and so ends first, while
// t_shown still points here.
int FileForm::Showing(const std::function<int()>& show) {
    struct Restore {
        FileForm* previous;
        ~Restore() { t_shown = previous; }
    } restore{t_shown};
    t_shown = this;
    const platform::PathFormScope scope(*this);
    return show();
}

FileForm* ShownForm() { return t_shown; }

std::string* SmdFiles::PathOf(Slot slot) {
    switch (slot) {
        case Slot::Main: return &MainFilePath;
        case Slot::Cache: return &CacheFilePath;
        default: return nullptr;
    }
}

std::string SmdFiles::LabelOf(const Row& row) const {
    if (row.slot == Slot::Main) return MainLabel;
    if (row.slot == Slot::Cache) return CacheLabel;
    return row.label;
}

std::string* SmdModemFiles::PathOf(Slot slot) {
    switch (slot) {
        case Slot::Main: return &MainFilePath;
        case Slot::Modem: return &ModemFilePath;
        case Slot::Cache: return &CacheFilePath;
        default: return nullptr;
    }
}

// ModemLabel starts empty and is used as it stands, so it has to be set before the dialog opens
// for the row to show a text.
std::string SmdModemFiles::LabelOf(const Row& row) const { return row.slot == Slot::Modem ? ModemLabel : row.label; }

std::string* TarFiles::PathOf(Slot slot) {
    switch (slot) {
        case Slot::Tar1: return &TarFilePath1;
        case Slot::Tar2: return &TarFilePath2;
        case Slot::Tar3: return &TarFilePath3;
        default: return nullptr;
    }
}

void SetMakers(Makers makers) {
    std::lock_guard lock(MakersMutex());
    InstalledMakers() = std::move(makers);
}

std::unique_ptr<SmdFiles> MakeSmdFiles(HWND owner, const FormSet& forms) { return Make(&Makers::smd, owner, forms); }
std::unique_ptr<SmdModemFiles> MakeSmdModemFiles(HWND owner, const FormSet& forms) {
    return Make(&Makers::smdModem, owner, forms);
}
std::unique_ptr<TarFiles> MakeTarFiles(HWND owner, const FormSet& forms) { return Make(&Makers::tar, owner, forms); }

}  // namespace emmc_files
