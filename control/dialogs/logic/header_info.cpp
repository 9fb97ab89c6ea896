/*
 * Maps the edits of the header dialog to the fixed-size character fields of the vendor header
 * record. Fields gives each edit its rules, SlotOf gives each field its place in the record, and
 * FieldText and Collect use that place to read and write. Edit texts are matched to Fields by
 * index, so both must keep the same order.
 */
#include "control/dialogs/logic/header_info.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>

namespace header_info {
namespace {

using tvbuf::VendorField;
using tvbuf::VendorHeaderFields;

struct Slot {
    size_t offset;
    size_t size;  // with its NUL
};

#define TV_SLOT(name) Slot{offsetof(VendorHeaderFields, name), sizeof(VendorHeaderFields::name)}
// Indexed by the VendorField value, so this order must follow the enumerators. It differs from the
// edit order: Etc is last here but sixth among the edits.
constexpr std::array<Slot, kFieldCount> kSlots = {
    TV_SLOT(Model),   TV_SLOT(Country), TV_SLOT(Customer),  TV_SLOT(Date),   TV_SLOT(Manager), TV_SLOT(Version),
    TV_SLOT(CheckSum), TV_SLOT(CRCSum), TV_SLOT(ProductNo), TV_SLOT(Memory), TV_SLOT(SecCode), TV_SLOT(Etc),
};
#undef TV_SLOT

Slot SlotOf(VendorField field) { return kSlots[static_cast<size_t>(field)]; }

}  // namespace

const std::array<FieldSpec, kFieldCount>& Fields() {
    static const std::array<FieldSpec, kFieldCount> fields = {{
        {1024, "Model Name", VendorField::Model, 20, Typing::Free, true},
        {1025, "Nation / Customer", VendorField::Country, 40, Typing::Free, true},
        {1026, "Customer Code", VendorField::Customer, 8, Typing::Free, true},
        {1027, "Apply date", VendorField::Date, 14, Typing::Free, true},
        {1028, "The person in charge", VendorField::Manager, 24, Typing::Free, true},
        {1029, "Remark", VendorField::Etc, 40, Typing::ReadOnly, false},
        {1030, "S/W VER", VendorField::Version, 20, Typing::Free, true},
        {1017, "Checksum", VendorField::CheckSum, 4, Typing::Limit4, true},
        {1032, "CRC", VendorField::CRCSum, 4, Typing::Limit4, true},
        {1033, "Production NO", VendorField::ProductNo, 20, Typing::ReadOnly, false},
        {1010, "Device Name", VendorField::Memory, 20, Typing::ReadOnly, true},
        {1035, "Counter", VendorField::SecCode, 20, Typing::ReadOnly, false},
    }};
    return fields;
}

std::string FieldText(const VendorHeaderFields& record, VendorField field) {
    const Slot slot = SlotOf(field);
    const char* text = reinterpret_cast<const char*>(&record) + slot.offset;
    // The length is bounded by the slot, so a field filled to its end without a NUL does not run
    // into the next one.
    return std::string(text, strnlen(text, slot.size));
}

Collected Collect(const std::array<std::string, kFieldCount>& texts, bool dotsForEmptyNotes) {
    Collected out;
    // Clearing the whole record supplies the NUL behind each text, since the copy below writes
    // only the characters.
    std::memset(&out.record, 0, sizeof out.record);
    out.complete = true;
    for (size_t i = 0; i < kFieldCount; ++i) {
        const FieldSpec& spec = Fields()[i];
        const Slot slot = SlotOf(spec.field);
        // The cut honours both the edit's limit and the slot, whose last byte stays free for the
        // NUL.
        std::string text = texts[i].substr(0, std::min(spec.kept, slot.size - 1));
        if (spec.typing == Typing::Limit4)
            std::transform(text.begin(), text.end(), text.begin(),
                           [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
        // A missing required text does not stop the loop; the record is still filled, so callers
        // must look at complete.
        if (spec.required && text.empty()) out.complete = false;
        const bool note = spec.field == VendorField::Etc || spec.field == VendorField::ProductNo;
        if (dotsForEmptyNotes && note && text.empty()) text = "..";
        std::memcpy(reinterpret_cast<char*>(&out.record) + slot.offset, text.data(), text.size());
    }
    return out;
}

}  // namespace header_info
