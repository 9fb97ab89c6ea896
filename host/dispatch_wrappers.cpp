/*
 * Turns typed C++ method calls into dispatch calls on a control loaded from a module beside the
 * program. Create loads the module, asks its class factory for the control and opens the control's
 * window if it offers one. The bound methods, generated from member lists by the macros at the
 * end, go through Call: Pack fills one slot per argument, Invoke runs the member while counting
 * it, Unpack copies by-reference values back and ResultOf converts the answer. Before Create
 * succeeds and after DestroyControl, they answer zero values.
 */
#include "host/dispatch_wrappers.h"

#include <array>
#include <utility>

#include "platform/module.h"
#include "platform/server.h"

using platform::AType;

namespace {

// An address inside the program (this library is linked into it), whose
// folder is the program's own.
void ProgramAnchor() {}

// One argument of a call, with the storage that a by-reference argument points at.
struct ArgSlot {
    // For a by-reference argument this points at one of the fields below, so the slot must stay in
    // place until Unpack has read it.
    Variant value;
    std::string text;
    int16_t i2 = 0;
    int32_t i4 = 0;
};

// Fills the slot from one host argument; T picks the branch at compile time. A null by-reference
// pointer still gives the control real storage, holding 0 or an empty text.
template <AType T>
void Pack(ArgSlot& s, HostArg_t<T> a) {
    if constexpr (T == AType::Bool) {
        s.value = Variant::Bool(a != FALSE);
    } else if constexpr (T == AType::I2) {
        s.value = Variant::I2(a);
    } else if constexpr (T == AType::UI2) {
        s.value = Variant::UI2(a);
    } else if constexpr (T == AType::I4) {
        s.value = Variant::I4(a);
    } else if constexpr (T == AType::Cy) {
        s.value = Variant::Cy(a);
    } else if constexpr (T == AType::Bstr) {
        s.value = Variant::Bstr(a);
    } else if constexpr (T == AType::BstrRef) {
        // The control gets its own copy of the text and may replace it.
        if (a) s.text = *a;
        s.value = Variant::BstrRef(&s.text);
    } else if constexpr (T == AType::I2Ref) {
        if (a) s.i2 = *a;
        s.value = Variant::I2Ref(&s.i2);
    } else if constexpr (T == AType::I4Ref) {
        if (a) s.i4 = *a;
        s.value = Variant::I4Ref(&s.i4);
    }
}

// Hands what the control left in a by-reference argument back to the caller.
template <AType T>
void Unpack(ArgSlot& s, HostArg_t<T> a) {
    // Runs only after a successful call. A null pointer means that the caller does not want the
    // value.
    if constexpr (T == AType::BstrRef) {
        if (a) *a = std::move(s.text);
    } else if constexpr (T == AType::I2Ref) {
        if (a) *a = s.i2;
    } else if constexpr (T == AType::I4Ref) {
        if (a) *a = s.i4;
    } else {
        (void)s;
        (void)a;
    }
}

// The host-side value of a call's result; the zero value when the control
// answered something that does not convert to the declared type.
template <AType R>
HostResult_t<R> ResultOf(Variant& r) {
    if constexpr (R == AType::Bool) {
        // The control may answer with another variant type, so each branch converts r in place
        // before reading it. Here a true value comes out as exactly TRUE.
        return SUCCEEDED(r.ChangeType(VT_BOOL)) && r.boolVal() ? TRUE : FALSE;
    } else if constexpr (R == AType::I2) {
        return SUCCEEDED(r.ChangeType(VT_I2)) ? r.iVal() : SHORT{0};
    } else if constexpr (R == AType::UI2) {
        return SUCCEEDED(r.ChangeType(VT_UI2)) ? r.uiVal() : USHORT{0};
    } else if constexpr (R == AType::I4) {
        return SUCCEEDED(r.ChangeType(VT_I4)) ? r.lVal() : LONG{0};
    } else if constexpr (R == AType::Cy) {
        return SUCCEEDED(r.ChangeType(VT_CY)) ? r.cyVal().int64 : LONGLONG{0};
    } else if constexpr (R == AType::Bstr) {
        return SUCCEEDED(r.ChangeType(VT_BSTR)) ? r.bstrVal() : std::string();
    }
}

template <AType R>
HostResult_t<R> ZeroOf() {
    if constexpr (R != AType::Void) return HostResult_t<R>{};
}

}  // namespace

CDispatchWrapper::CDispatchWrapper(const HostModel& model, std::span<const platform::MemberInfo> members)
    : model_(model), members_(members) {}

CDispatchWrapper::~CDispatchWrapper() { DestroyControl(); }

BOOL CDispatchWrapper::Create(HWND parent, void* parentWidget, UINT id) {
    if (IsCreated()) {
        createError_ = "already created";
        return FALSE;
    }
    createError_.clear();
    // Undoes a partial creation, so IsCreated answers FALSE and a later Create may try again. The
    // window interface is dropped before the control.
    auto fail = [this](std::string why) {
        createError_ = model_.modelName + std::string(": ") + std::move(why);
        window_.reset();
        control_.reset();
        hwnd_ = nullptr;
        return FALSE;
    };

    // Only the module file in the program's own folder, by its absolute path.
    std::string folder = platform::ModuleFolder(reinterpret_cast<const void*>(&ProgramAnchor));
    // A relative folder is refused because the path would then depend on the current directory.
    if (folder.empty() || folder.front() != '/') return fail("the program's folder is unknown");
    std::string path = platform::JoinPath(folder, model_.moduleFile);
    std::string error;
    void* module = platform::LoadModule(path, &error);
    if (!module) return fail("cannot load " + path + (error.empty() ? "" : ": " + error));
    auto getClassObject = reinterpret_cast<DllGetClassObjectFn>(platform::ModuleSymbol(module, "DllGetClassObject"));
    if (!getClassObject) return fail(path + " is not a control module");

    IClassFactory* factory = nullptr;
    HRESULT hr = getClassObject(&model_.controlClsid, &IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory) return fail(path + " does not serve the class " + model_.controlClsid.ToString());
    hr = factory->CreateInstance(nullptr, IID_IDispatch, control_.put_void());
    // Released before the result is checked, so that neither outcome leaks the factory.
    factory->Release();
    if (FAILED(hr) || !control_) return fail("the control cannot be created");

    window_ = control_.As<IControlWindow>(IID_IControlWindow);
    // A control without IControlWindow still counts as created; hwnd_ then stays null.
    if (window_) {
        HWND hwnd = nullptr;
        hr = window_->CreateControlWindow(parent, parentWidget, &hwnd);
        if (FAILED(hr) || !hwnd) return fail("the control window cannot be created");
        hwnd_ = hwnd;
    }
    id_ = id;
    return TRUE;
}

void CDispatchWrapper::DestroyControl() {
    // The window goes while the control is still held. With nothing created this step is skipped,
    // so a repeated call, as from the destructor, changes nothing.
    if (window_ && hwnd_) window_->DestroyControlWindow();
    window_.reset();
    control_.reset();
    hwnd_ = nullptr;
}

namespace {
// One counter per thread, shared by all wrappers, while calls_ counts one wrapper's calls over all
// threads.
thread_local int tlsCallsOnThread = 0;
}  // namespace

int CDispatchWrapper::CallsOnThisThread() { return tlsCallsOnThread; }

HRESULT CDispatchWrapper::Invoke(DISPID id, Variant* args, unsigned argc, Variant* result) {
    // The call holds the control, and is counted, until it has returned: the
    // frame lets no control go while one of its members runs.
    platform::ComPtr<IDispatch> control = control_;
    if (!control) return E_UNEXPECTED;
    struct InFlight {
        std::atomic<int>& calls;
        explicit InFlight(std::atomic<int>& c) : calls(c) {
            ++calls;
            ++tlsCallsOnThread;
        }
        // Runs on every way out, exceptions included. The member calls refers into the wrapper,
        // which must therefore outlive the call; the local reference above holds only the control.
        ~InFlight() {
            --tlsCallsOnThread;
            --calls;
        }
    } inFlight(calls_);
    return control->Invoke(id, args, argc, result);
}

template <AType R, AType... P>
HostResult_t<R> CDispatchWrapper::Call(DISPID id, HostArg_t<P>... args) {
    if (!control_) return ZeroOf<R>();
    constexpr size_t n = sizeof...(P);
    std::array<ArgSlot, n> slots{};
    // The folds below run left to right, so i pairs slot 0 with the first argument, slot 1 with
    // the second, and so on. It goes unused when P is empty.
    [[maybe_unused]] size_t i = 0;
    (Pack<P>(slots[i++], args), ...);
    // Invoke wants the values side by side, while the slots mix them with storage. The
    // by-reference copies still have to point into slots, because Unpack reads the results there.
    std::array<Variant, n> values{};
    for (size_t k = 0; k < n; ++k) values[k] = slots[k].value;
    Variant result;
    HRESULT hr = Invoke(id, values.data(), static_cast<unsigned>(n), &result);
    // On failure Unpack is skipped and the caller's by-reference variables keep their old values.
    if (FAILED(hr)) return ZeroOf<R>();
    i = 0;
    (Unpack<P>(slots[i++], args), ...);
    if constexpr (R != AType::Void) return ResultOf<R>(result);
}

// The TV_INFOn macros turn one list entry into a table initialiser: DISPID, name as text, result
// type, argument count, then each argument's name and type. The trailing comma lets entries follow
// each other.
#define TV_INFO0(id, Name, R) {id, #Name, AType::R, 0, {}},
#define TV_INFO1(id, Name, R, T1, n1) {id, #Name, AType::R, 1, {{{#n1, AType::T1}}}},
#define TV_INFO2(id, Name, R, T1, n1, T2, n2) {id, #Name, AType::R, 2, {{{#n1, AType::T1}, {#n2, AType::T2}}}},
#define TV_INFO3(id, Name, R, T1, n1, T2, n2, T3, n3) \
    {id, #Name, AType::R, 3, {{{#n1, AType::T1}, {#n2, AType::T2}, {#n3, AType::T3}}}},
#define TV_INFO4(id, Name, R, T1, n1, T2, n2, T3, n3, T4, n4) \
    {id, #Name, AType::R, 4, {{{#n1, AType::T1}, {#n2, AType::T2}, {#n3, AType::T3}, {#n4, AType::T4}}}},

// The TV_DEFn macros turn the same entry into the method itself, so table and code cannot disagree
// on a DISPID or type. TV_CLASS is looked up where the macro expands and must name the class by
// then.
#define TV_DEF0(id, Name, R) \
    HostResult_t<AType::R> TV_CLASS::Name() { return Call<AType::R>(id); }
#define TV_DEF1(id, Name, R, T1, n1)                                      \
    HostResult_t<AType::R> TV_CLASS::Name(HostArg_t<AType::T1> n1) {      \
        return Call<AType::R, AType::T1>(id, n1);                         \
    }
#define TV_DEF2(id, Name, R, T1, n1, T2, n2)                                                          \
    HostResult_t<AType::R> TV_CLASS::Name(HostArg_t<AType::T1> n1, HostArg_t<AType::T2> n2) {         \
        return Call<AType::R, AType::T1, AType::T2>(id, n1, n2);                                      \
    }
#define TV_DEF3(id, Name, R, T1, n1, T2, n2, T3, n3)                                                  \
    HostResult_t<AType::R> TV_CLASS::Name(HostArg_t<AType::T1> n1, HostArg_t<AType::T2> n2,           \
                                          HostArg_t<AType::T3> n3) {                                  \
        return Call<AType::R, AType::T1, AType::T2, AType::T3>(id, n1, n2, n3);                       \
    }
#define TV_DEF4(id, Name, R, T1, n1, T2, n2, T3, n3, T4, n4)                                          \
    HostResult_t<AType::R> TV_CLASS::Name(HostArg_t<AType::T1> n1, HostArg_t<AType::T2> n2,           \
                                          HostArg_t<AType::T3> n3, HostArg_t<AType::T4> n4) {         \
        return Call<AType::R, AType::T1, AType::T2, AType::T3, AType::T4>(id, n1, n2, n3, n4);        \
    }

// Expands LIST twice, once into the table and once into the methods. LIST##_INFO gives each list
// its own table name, so that several bodies can share a file. Members is static, so the
// constructor may call it before the base exists.
#define TV_WRAPPER_BODY(LIST, MODEL)                                                      \
    namespace {                                                                           \
    constexpr platform::MemberInfo LIST##_INFO[] = {                                      \
        LIST(TV_INFO0, TV_INFO1, TV_INFO2, TV_INFO3, TV_INFO4)};                          \
    }                                                                                     \
    TV_CLASS::TV_CLASS() : CDispatchWrapper(MODEL(), Members()) {}                        \
    std::span<const platform::MemberInfo> TV_CLASS::Members() { return LIST##_INFO; }     \
    LIST(TV_DEF0, TV_DEF1, TV_DEF2, TV_DEF3, TV_DEF4)

#define TV_CLASS CTarvelZActiveX
TV_WRAPPER_BODY(TARVEL_Z_MEMBERS, TarvelZModel)
#undef TV_CLASS
#define TV_CLASS CTarvelWActiveX
TV_WRAPPER_BODY(TARVEL_W_MEMBERS, TarvelWModel)
#undef TV_CLASS
#define TV_CLASS CTarvelPActiveX
TV_WRAPPER_BODY(TARVEL_P_MEMBERS, TarvelPModel)
#undef TV_CLASS
#define TV_CLASS CTarvelNActiveX
TV_WRAPPER_BODY(TARVEL_N_MEMBERS, TarvelNModel)
#undef TV_CLASS
#define TV_CLASS CTarvelKActiveXA
TV_WRAPPER_BODY(TARVEL_K_MEMBERS, TarvelKModel)
#undef TV_CLASS
