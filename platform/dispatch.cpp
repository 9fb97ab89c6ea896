/*
 * Checks call arguments against a declared member and finds members by DISPID or by name.
 * CoerceArguments converts by-value arguments in place and demands an exact match for by-reference
 * ones. MemberTable keeps only a view of the caller's array plus indexes into it, so that array
 * must outlive the table.
 */
#include "platform/dispatch.h"

#include <cctype>

namespace platform {

namespace {

std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool IsByRef(AType t) { return t == AType::BstrRef || t == AType::I2Ref || t == AType::I4Ref; }

// Tests the pointer that belongs to the tag; a by-value variant gives false.
bool RefIsSet(const Variant& v) {
    switch (v.vt()) {
        case VT_BYREF | VT_BSTR: return v.pbstrVal() != nullptr;
        case VT_BYREF | VT_I2: return v.piVal() != nullptr;
        case VT_BYREF | VT_I4: return v.plVal() != nullptr;
        default: return false;
    }
}

}  // namespace

// By-reference types combine the flag with the base type: I4Ref gives 0x4000 | 3 = 0x4003.
uint16_t VarTypeOf(AType t) {
    switch (t) {
        case AType::Void: return VT_EMPTY;
        case AType::Bool: return VT_BOOL;
        case AType::I2: return VT_I2;
        case AType::UI2: return VT_UI2;
        case AType::I4: return VT_I4;
        case AType::Cy: return VT_CY;
        case AType::Bstr: return VT_BSTR;
        case AType::BstrRef: return VT_BYREF | VT_BSTR;
        case AType::I2Ref: return VT_BYREF | VT_I2;
        case AType::I4Ref: return VT_BYREF | VT_I4;
    }
    return VT_EMPTY;
}

const char* ATypeName(AType t) {
    switch (t) {
        case AType::Void: return "void";
        case AType::Bool: return "BOOL";
        case AType::I2: return "short";
        case AType::UI2: return "unsigned short";
        case AType::I4: return "long";
        case AType::Cy: return "currency";
        case AType::Bstr: return "string";
        case AType::BstrRef: return "string*";
        case AType::I2Ref: return "short*";
        case AType::I4Ref: return "long*";
    }
    return "?";
}

// Stops at the first argument that fails, leaving those before it already converted, so pass
// copies if the originals matter.
HRESULT CoerceArguments(const MemberInfo& m, Variant* args, unsigned argc) {
    if (m.paramCount < 0 || m.paramCount > kMaxParams || argc != static_cast<unsigned>(m.paramCount))
        return DISP_E_BADPARAMCOUNT;
    if (argc && !args) return E_POINTER;
    for (unsigned i = 0; i < argc; ++i) {
        AType t = m.params[i].type;
        if (t == AType::Void) return DISP_E_TYPEMISMATCH;
        if (IsByRef(t)) {
            if (args[i].vt() != VarTypeOf(t) || !RefIsSet(args[i])) return DISP_E_TYPEMISMATCH;
            continue;
        }
        HRESULT hr = args[i].ChangeType(VarTypeOf(t));
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// emplace keeps the existing entry, so the first of two members with the same DISPID, or names
// differing only in case, is the one found.
MemberTable::MemberTable(std::span<const MemberInfo> members) : members_(members) {
    for (size_t i = 0; i < members_.size(); ++i) {
        byId_.emplace(members_[i].id, i);
        if (members_[i].name) byName_.emplace(Lower(members_[i].name), i);
    }
}

const MemberInfo* MemberTable::Find(DISPID id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &members_[it->second];
}

const MemberInfo* MemberTable::FindByName(std::string_view name) const {
    auto it = byName_.find(Lower(name));
    return it == byName_.end() ? nullptr : &members_[it->second];
}

}  // namespace platform
