// Automation types: variants, the unknown/dispatch/class-factory interfaces.
//
// Arguments are passed to Invoke in declaration order (first parameter first).
// No exception crosses these interfaces: failures are HRESULTs.
#pragma once

#include <atomic>
#include <string>

#include "platform/message.h"
#include "platform/wintypes.h"

enum VARTYPE : uint16_t {
    VT_EMPTY = 0,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_CY = 6,
    VT_BSTR = 8,
    VT_BOOL = 11,
    VT_UI2 = 18,
    VT_BYREF = 0x4000,
};

// Currency whose 64-bit integer carries a raw size or offset (not scaled).
struct CY {
    int64_t int64 = 0;
    friend bool operator==(const CY&, const CY&) = default;
};

using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// A tagged automation value. By-reference variants point at storage owned by
// the caller, which outlives the call.
class Variant {
public:
    Variant() = default;
    static Variant Bool(bool v);
    static Variant I2(int16_t v);
    static Variant UI2(uint16_t v);
    static Variant I4(int32_t v);
    static Variant Cy(int64_t v);
    static Variant Bstr(std::string v);
    static Variant BstrRef(std::string* p);
    static Variant I2Ref(int16_t* p);
    static Variant I4Ref(int32_t* p);

    uint16_t vt() const { return vt_; }
    bool IsEmpty() const { return vt_ == VT_EMPTY; }

    bool boolVal() const { return boolVal_ != VARIANT_FALSE; }
    int16_t iVal() const { return iVal_; }
    uint16_t uiVal() const { return uiVal_; }
    int32_t lVal() const { return lVal_; }
    CY cyVal() const { return cyVal_; }
    const std::string& bstrVal() const { return bstr_; }
    std::string* pbstrVal() const { return pbstr_; }
    int16_t* piVal() const { return piVal_; }
    int32_t* plVal() const { return plVal_; }

    // Converts a by-value scalar or text to the target type (VT_BOOL, VT_I2,
    // VT_UI2, VT_I4, VT_CY, VT_BSTR). Returns DISP_E_TYPEMISMATCH or
    // DISP_E_OVERFLOW when it cannot.
    HRESULT ChangeType(uint16_t target);

    // A readable form for logs and the test driver, e.g. "I4 5", "BSTR abc".
    std::string Describe() const;

private:
    uint16_t vt_ = VT_EMPTY;
    VARIANT_BOOL boolVal_ = VARIANT_FALSE;
    int16_t iVal_ = 0;
    uint16_t uiVal_ = 0;
    int32_t lVal_ = 0;
    CY cyVal_{};
    std::string bstr_;
    std::string* pbstr_ = nullptr;
    int16_t* piVal_ = nullptr;
    int32_t* plVal_ = nullptr;
};

constexpr IID IID_IUnknown = MakeGuid("{00000000-0000-0000-C000-000000000046}");
constexpr IID IID_IClassFactory = MakeGuid("{00000001-0000-0000-C000-000000000046}");
constexpr IID IID_IDispatch = MakeGuid("{00020400-0000-0000-C000-000000000046}");
// Our stand-in for the container-to-control window interfaces.
constexpr IID IID_IControlWindow = MakeGuid("{6B1E0C1A-3F52-4C8E-9A51-3D0C5B7A2E10}");

struct IUnknown {
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    ~IUnknown() = default;
};

struct IDispatch : IUnknown {
    // Case-insensitive member name to DISPID; DISP_E_UNKNOWNNAME otherwise.
    virtual HRESULT GetIDsOfNames(const char* name, DISPID* id) = 0;
    // Invokes a method. result may be null. DISP_E_MEMBERNOTFOUND for an
    // unknown or unbound DISPID.
    virtual HRESULT Invoke(DISPID id, Variant* args, unsigned argc, Variant* result) = 0;

protected:
    ~IDispatch() = default;
};

struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** out) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// How a container creates and destroys the window of a control it holds.
// parentWidget is the container's QWidget (may be null for a hidden control).
struct IControlWindow : IUnknown {
    virtual HRESULT CreateControlWindow(HWND parent, void* parentWidget, HWND* out) = 0;
    virtual HRESULT DestroyControlWindow() = 0;
    // The control's QWidget, or null before CreateControlWindow.
    virtual void* GetWidget() = 0;

protected:
    ~IControlWindow() = default;
};

namespace platform {

// Module-wide count of live objects and server locks, for DllCanUnloadNow.
class ModuleLock {
public:
    static void Lock() { count().fetch_add(1); }
    static void Unlock() { count().fetch_sub(1); }
    static long Count() { return count().load(); }

private:
    static std::atomic<long>& count();
};

// Smart pointer for interface references.
template <class T>
class ComPtr {
public:
    ComPtr() = default;
    ComPtr(std::nullptr_t) {}
    ComPtr(const ComPtr& o) : p_(o.p_) { if (p_) p_->AddRef(); }
    ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ~ComPtr() { reset(); }
    ComPtr& operator=(ComPtr o) noexcept { std::swap(p_, o.p_); return *this; }
    // Takes over a reference the caller already holds.
    static ComPtr Attach(T* p) { ComPtr c; c.p_ = p; return c; }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() { if (p_) { auto* p = p_; p_ = nullptr; p->Release(); } }
    T** put() { reset(); return &p_; }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    template <class U>
    ComPtr<U> As(const IID& iid) const {
        ComPtr<U> out;
        if (p_) p_->QueryInterface(iid, out.put_void());
        return out;
    }

private:
    T* p_ = nullptr;
};

}  // namespace platform
