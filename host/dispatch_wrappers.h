// The host's wrappers of the five model controls. Each creates its control by
// class identifier from the control module beside the program and offers one
// method per bound dispatch member, named as the member, that calls it by its
// fixed DISPID with the control's types. A wrapper whose control was not
// created does nothing and answers 0, FALSE or an empty text.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "host/dispatch_members.h"
#include "host/host_models.h"
#include "platform/automation.h"
#include "platform/dispatch.h"
#include "platform/message.h"

// Host-side types of the binding: the C++ type of an argument and of a result
// for each automation type of the controls' interfaces.
template <platform::AType T>
struct HostArg;
template <> struct HostArg<platform::AType::Bool> { using type = BOOL; };
template <> struct HostArg<platform::AType::I2> { using type = SHORT; };
template <> struct HostArg<platform::AType::UI2> { using type = USHORT; };
template <> struct HostArg<platform::AType::I4> { using type = LONG; };
template <> struct HostArg<platform::AType::Cy> { using type = LONGLONG; };
template <> struct HostArg<platform::AType::Bstr> { using type = const std::string&; };
template <> struct HostArg<platform::AType::BstrRef> { using type = std::string*; };  // in and out
template <> struct HostArg<platform::AType::I2Ref> { using type = SHORT*; };          // out
template <> struct HostArg<platform::AType::I4Ref> { using type = LONG*; };           // out
template <platform::AType T>
using HostArg_t = typename HostArg<T>::type;

template <platform::AType T>
struct HostResult;
template <> struct HostResult<platform::AType::Void> { using type = void; };
template <> struct HostResult<platform::AType::Bool> { using type = BOOL; };
template <> struct HostResult<platform::AType::I2> { using type = SHORT; };
template <> struct HostResult<platform::AType::UI2> { using type = USHORT; };
template <> struct HostResult<platform::AType::I4> { using type = LONG; };
template <> struct HostResult<platform::AType::Cy> { using type = LONGLONG; };  // the raw 64-bit value
template <> struct HostResult<platform::AType::Bstr> { using type = std::string; };
template <platform::AType T>
using HostResult_t = typename HostResult<T>::type;

// What the wrappers share: the control object, its window and the call.
class CDispatchWrapper {
public:
    // Child id of the control windows in the host's frame.
    static constexpr UINT kControlId = 154;

    CDispatchWrapper(const HostModel& model, std::span<const platform::MemberInfo> members);
    virtual ~CDispatchWrapper();
    CDispatchWrapper(const CDispatchWrapper&) = delete;
    CDispatchWrapper& operator=(const CDispatchWrapper&) = delete;

    // Loads the model's control module by its absolute path in the program's
    // own folder (platform::ModuleFolder), creates the control by its class
    // identifier and its window as a hidden child of `parent` (and of
    // `parentWidget`, a QWidget, when given). FALSE when any step fails; the
    // wrapper then stays without a control and CreateError() says why.
    BOOL Create(HWND parent, void* parentWidget = nullptr, UINT id = kControlId);
    // Destroys the control's window and lets the control go.
    void DestroyControl();

    BOOL IsCreated() const { return control_ ? TRUE : FALSE; }
    HWND GetSafeHwnd() const { return hwnd_; }
    UINT GetDlgCtrlID() const { return id_; }
    const HostModel& model() const { return model_; }
    const std::string& CreateError() const { return createError_; }
    // The members this wrapper binds, in DISPID order.
    std::span<const platform::MemberInfo> members() const { return members_; }
    // The control's dispatch interface (null when not created).
    IDispatch* control() const { return control_.get(); }

    // Members of this control running now, on any thread (a member that
    // pumps messages may have more running inside it).
    int CallsInFlight() const { return calls_.load(); }
    // Members of any control running on the calling thread: lower on its
    // stack when asked from inside one of them.
    static int CallsOnThisThread();

protected:
    // Calls member `id` with arguments of the types P..., answering a result
    // of type R; without a control, or when the call fails, the zero value.
    template <platform::AType R, platform::AType... P>
    HostResult_t<R> Call(DISPID id, HostArg_t<P>... args);

private:
    HRESULT Invoke(DISPID id, Variant* args, unsigned argc, Variant* result);

    const HostModel& model_;
    std::span<const platform::MemberInfo> members_;
    platform::ComPtr<IDispatch> control_;
    platform::ComPtr<IControlWindow> window_;
    HWND hwnd_ = nullptr;
    UINT id_ = 0;
    std::string createError_;
    std::atomic<int> calls_{0};
};

#define TV_WRAPPER_DECL0(id, Name, R) HostResult_t<platform::AType::R> Name();
#define TV_WRAPPER_DECL1(id, Name, R, T1, n1) HostResult_t<platform::AType::R> Name(HostArg_t<platform::AType::T1> n1);
#define TV_WRAPPER_DECL2(id, Name, R, T1, n1, T2, n2) \
    HostResult_t<platform::AType::R> Name(HostArg_t<platform::AType::T1> n1, HostArg_t<platform::AType::T2> n2);
#define TV_WRAPPER_DECL3(id, Name, R, T1, n1, T2, n2, T3, n3)                                                 \
    HostResult_t<platform::AType::R> Name(HostArg_t<platform::AType::T1> n1, HostArg_t<platform::AType::T2> n2, \
                                          HostArg_t<platform::AType::T3> n3);
#define TV_WRAPPER_DECL4(id, Name, R, T1, n1, T2, n2, T3, n3, T4, n4)                                         \
    HostResult_t<platform::AType::R> Name(HostArg_t<platform::AType::T1> n1, HostArg_t<platform::AType::T2> n2, \
                                          HostArg_t<platform::AType::T3> n3, HostArg_t<platform::AType::T4> n4);

#define TV_WRAPPER_CLASS(Class, LIST)                                                   \
    class Class : public CDispatchWrapper {                                             \
    public:                                                                             \
        Class();                                                                        \
        /* The bound members, in DISPID order. */                                       \
        static std::span<const platform::MemberInfo> Members();                         \
        LIST(TV_WRAPPER_DECL0, TV_WRAPPER_DECL1, TV_WRAPPER_DECL2, TV_WRAPPER_DECL3, TV_WRAPPER_DECL4) \
    };

TV_WRAPPER_CLASS(CTarvelZActiveX, TARVEL_Z_MEMBERS)
TV_WRAPPER_CLASS(CTarvelWActiveX, TARVEL_W_MEMBERS)
TV_WRAPPER_CLASS(CTarvelPActiveX, TARVEL_P_MEMBERS)
TV_WRAPPER_CLASS(CTarvelNActiveX, TARVEL_N_MEMBERS)
TV_WRAPPER_CLASS(CTarvelKActiveXA, TARVEL_K_MEMBERS)

#undef TV_WRAPPER_CLASS
#undef TV_WRAPPER_DECL0
#undef TV_WRAPPER_DECL1
#undef TV_WRAPPER_DECL2
#undef TV_WRAPPER_DECL3
#undef TV_WRAPPER_DECL4
