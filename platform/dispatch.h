// Table-driven dispatch: a member table (DISPID, name, parameter and result
// types) and a map that binds members to methods of an object.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "platform/automation.h"

namespace platform {

enum class AType : uint8_t { Void, Bool, I2, UI2, I4, Cy, Bstr, BstrRef, I2Ref, I4Ref };

// The variant type an argument or result of this type carries.
uint16_t VarTypeOf(AType t);
const char* ATypeName(AType t);  // "BOOL", "short", ... for listings

struct ParamInfo {
    const char* name = nullptr;
    AType type = AType::Void;
};

constexpr int kMaxParams = 4;

struct MemberInfo {
    DISPID id;
    const char* name;
    AType result;
    int paramCount;
    std::array<ParamInfo, kMaxParams> params;
};

// Coerces args in place to the member's declared parameter types. By-value
// parameters are converted; by-reference ones must match exactly.
HRESULT CoerceArguments(const MemberInfo& m, Variant* args, unsigned argc);

// Lookup over a member table.
class MemberTable {
public:
    explicit MemberTable(std::span<const MemberInfo> members);
    const MemberInfo* Find(DISPID id) const;
    const MemberInfo* FindByName(std::string_view name) const;  // case-insensitive
    std::span<const MemberInfo> members() const { return members_; }

private:
    std::span<const MemberInfo> members_;
    std::unordered_map<DISPID, size_t> byId_;
    std::unordered_map<std::string, size_t> byName_;  // lower-case
};

namespace detail {

template <class A>
A FromVariant(Variant& v) {
    using D = std::remove_cvref_t<A>;
    if constexpr (std::is_same_v<D, int32_t>) {
        if (v.vt() == VT_BOOL) return v.boolVal() ? 1 : 0;
        if (v.vt() == VT_I2) return v.iVal();
        if (v.vt() == VT_UI2) return v.uiVal();
        return v.lVal();
    } else if constexpr (std::is_same_v<D, int16_t>) {
        return v.iVal();
    } else if constexpr (std::is_same_v<D, uint16_t>) {
        return v.uiVal();
    } else if constexpr (std::is_same_v<D, CY>) {
        return v.cyVal();
    } else if constexpr (std::is_same_v<D, std::string>) {
        return v.bstrVal();
    } else if constexpr (std::is_same_v<D, std::string*>) {
        return v.pbstrVal();
    } else if constexpr (std::is_same_v<D, int32_t*>) {
        return v.plVal();
    } else if constexpr (std::is_same_v<D, int16_t*>) {
        return v.piVal();
    } else {
        static_assert(sizeof(D) == 0, "unsupported dispatch parameter type");
    }
}

template <class R>
Variant ToVariant(R&& r, AType declared) {
    using D = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<D, CY>) {
        return Variant::Cy(r.int64);
    } else if constexpr (std::is_same_v<D, std::string>) {
        return Variant::Bstr(std::forward<R>(r));
    } else if constexpr (std::is_integral_v<D>) {
        switch (declared) {
            case AType::Bool: return Variant::Bool(r != 0);
            case AType::Cy: return Variant::Cy(static_cast<int64_t>(r));
            case AType::I2: return Variant::I2(static_cast<int16_t>(r));
            case AType::UI2: return Variant::UI2(static_cast<uint16_t>(r));
            default: return Variant::I4(static_cast<int32_t>(r));
        }
    } else {
        static_assert(sizeof(D) == 0, "unsupported dispatch result type");
    }
}

// Whether a C++ parameter type carries a declared parameter type.
template <class A>
constexpr bool ParamFits(AType t) {
    using D = std::remove_cvref_t<A>;
    if constexpr (std::is_same_v<D, int32_t>) return t == AType::Bool || t == AType::I4;
    else if constexpr (std::is_same_v<D, int16_t>) return t == AType::I2;
    else if constexpr (std::is_same_v<D, uint16_t>) return t == AType::UI2;
    else if constexpr (std::is_same_v<D, CY>) return t == AType::Cy;
    else if constexpr (std::is_same_v<D, std::string>) return t == AType::Bstr;
    else if constexpr (std::is_same_v<D, std::string*>) return t == AType::BstrRef;
    else if constexpr (std::is_same_v<D, int32_t*>) return t == AType::I4Ref;
    else if constexpr (std::is_same_v<D, int16_t*>) return t == AType::I2Ref;
    else return false;
}

// Whether a C++ result type carries a declared result type.
template <class R>
constexpr bool ResultFits(AType t) {
    using D = std::remove_cvref_t<R>;
    if constexpr (std::is_void_v<D>) return t == AType::Void;
    else if constexpr (std::is_same_v<D, CY>) return t == AType::Cy;
    else if constexpr (std::is_same_v<D, std::string>) return t == AType::Bstr;
    else if constexpr (std::is_integral_v<D>)
        return t == AType::Bool || t == AType::I2 || t == AType::UI2 || t == AType::I4 || t == AType::Cy;
    else return false;
}

template <class R, class... A>
bool SignatureFits(const MemberInfo& m) {
    static_assert(static_cast<int>(sizeof...(A)) <= kMaxParams, "too many dispatch parameters");
    if (m.paramCount != static_cast<int>(sizeof...(A)) || !ResultFits<R>(m.result)) return false;
    [[maybe_unused]] size_t i = 0;
    return (ParamFits<A>(m.params[i++].type) && ...);
}

template <class R, class... A, class Fn, class T, size_t... I>
HRESULT CallMember(Fn fn, T& obj, Variant* args, Variant* result, AType declared,
                   std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
        (obj.*fn)(FromVariant<A>(args[I])...);
    } else {
        Variant r = ToVariant((obj.*fn)(FromVariant<A>(args[I])...), declared);
        if (result) *result = std::move(r);
    }
    return S_OK;
}

}  // namespace detail

// Binds the members of a table to methods of T. Unbound and unknown members
// answer DISP_E_MEMBERNOTFOUND; nothing thrown inside a method crosses Invoke.
template <class T>
class DispatchMap {
public:
    using Handler = std::function<HRESULT(T&, Variant* args, Variant* result)>;

    explicit DispatchMap(std::span<const MemberInfo> members) : table_(members) {}

    // Binds a member to a method whose C++ signature matches the declared
    // types (BOOL and long: int32_t, short: int16_t, unsigned short: uint16_t,
    // currency: CY, string: std::string, in/out string: std::string*, out
    // long: int32_t*). Returns false, leaving the member unbound, for an
    // unknown DISPID or a method whose signature does not fit the member.
    template <auto Fn>
    bool Bind(DISPID id) {
        const MemberInfo* m = table_.Find(id);
        if (!m || !Fits(Fn, *m)) return false;
        AType declared = m->result;
        handlers_[id] = [declared](T& obj, Variant* args, Variant* result) {
            return CallFn(Fn, obj, args, result, declared);
        };
        return true;
    }

    // Binds the member of that name, whatever its DISPID in this table.
    template <auto Fn>
    bool BindByName(const char* name) {
        const MemberInfo* m = table_.FindByName(name);
        return m && Bind<Fn>(m->id);
    }

    void BindHandler(DISPID id, Handler h) {
        if (table_.Find(id)) handlers_[id] = std::move(h);
    }

    bool IsBound(DISPID id) const { return handlers_.count(id) != 0; }
    const MemberTable& table() const { return table_; }

    HRESULT GetIDsOfNames(const char* name, DISPID* id) const {
        if (!name || !id) return E_POINTER;
        const MemberInfo* m = table_.FindByName(name);
        if (!m) return DISP_E_UNKNOWNNAME;
        *id = m->id;
        return S_OK;
    }

    HRESULT Invoke(T& obj, DISPID id, Variant* args, unsigned argc, Variant* result) const {
        const MemberInfo* m = table_.Find(id);
        auto it = handlers_.find(id);
        if (!m || it == handlers_.end()) return DISP_E_MEMBERNOTFOUND;
        if (argc != static_cast<unsigned>(m->paramCount) || argc > static_cast<unsigned>(kMaxParams))
            return DISP_E_BADPARAMCOUNT;
        if (argc && !args) return E_POINTER;
        try {
            // The method sees copies of the caller's arguments; by-reference
            // ones still point at the caller's storage.
            std::array<Variant, kMaxParams> local;
            for (unsigned i = 0; i < argc; ++i) local[i] = args[i];
            HRESULT hr = CoerceArguments(*m, local.data(), argc);
            if (FAILED(hr)) return hr;
            Variant r;
            hr = it->second(obj, local.data(), &r);
            if (SUCCEEDED(hr) && result) *result = std::move(r);
            return hr;
        } catch (...) {
            return DISP_E_EXCEPTION;
        }
    }

private:
    // Methods of T or of a class T derives from.
    template <class U, class R, class... A>
    static HRESULT CallFn(R (U::*fn)(A...), T& obj, Variant* args, Variant* result, AType declared) {
        static_assert(std::is_base_of_v<U, T>);
        return detail::CallMember<R, A...>(fn, obj, args, result, declared, std::index_sequence_for<A...>{});
    }
    template <class U, class R, class... A>
    static HRESULT CallFn(R (U::*fn)(A...) const, T& obj, Variant* args, Variant* result, AType declared) {
        static_assert(std::is_base_of_v<U, T>);
        return detail::CallMember<R, A...>(fn, obj, args, result, declared, std::index_sequence_for<A...>{});
    }
    template <class U, class R, class... A>
    static bool Fits(R (U::*)(A...), const MemberInfo& m) { return detail::SignatureFits<R, A...>(m); }
    template <class U, class R, class... A>
    static bool Fits(R (U::*)(A...) const, const MemberInfo& m) { return detail::SignatureFits<R, A...>(m); }

    MemberTable table_;
    std::unordered_map<DISPID, Handler> handlers_;
};

}  // namespace platform
