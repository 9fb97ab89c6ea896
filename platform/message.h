// Window handles and window messages with the Win32 meaning.
//
// A window belongs to the thread that created it. SendMessage to a window of
// the calling thread calls its procedure directly; to a window of another
// thread it queues the message there and blocks until that thread has handled
// it, handling meanwhile the messages other threads send to the calling thread.
// A thread handles messages sent to it while it waits in SendMessage, in
// PumpMessages / WaitMessage, or (when bound with platform::qt::BindThread)
// from its Qt event loop, modal loops included.
#pragma once

#include <functional>

#include "platform/wintypes.h"

struct HWND__;
using HWND = HWND__*;  // an opaque handle, never dereferenced

using WindowProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Creates a window on the calling thread. It receives WM_CREATE (lParam 0) at
// once; a WM_CREATE result of -1 destroys it again and returns null.
HWND CreateMessageWindow(WindowProc proc, HWND parent = nullptr);
// Sends WM_DESTROY on the owner thread and releases the handle. Messages still
// queued for it are answered with 0, and so are those another thread sent it
// whose handler runs now, lower on the owner thread's stack (in a nested
// loop): their senders go on at once and the handler's own answer is dropped.
// A handler therefore takes what wParam and lParam point at before it opens a
// nested loop.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
HWND GetParent(HWND hwnd);
HWND SetParent(HWND child, HWND parent);

// Null or destroyed window: the message is dropped and 0 returned.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Handles at most one pending message of the calling thread (sent ones first),
// then lets the thread's event pump (see SetThreadEventPump) run its pending
// events. Returns TRUE when a queued message was handled.
BOOL PumpMessages();
// Waits until the calling thread has a pending message or timeoutMs passes.
// Returns TRUE when a message is pending. A negative timeout waits forever.
BOOL WaitMessage(int timeoutMs);

namespace platform {

// Arbitrary per-window pointer for the window's owner (e.g. the object behind it).
void SetWindowData(HWND hwnd, void* data);
void* GetWindowData(HWND hwnd);

// Installs a function that is called (from any thread) whenever a message is
// queued for the calling thread; used to wake an event loop. Empty to remove.
void SetThreadWaker(std::function<void()> waker);

// Installs a function that PumpMessages calls on the calling thread to run the
// events of its other event loop (Qt's). It is not entered again while it
// runs: a PumpMessages inside an event it handles handles queued messages only.
// Empty to remove.
void SetThreadEventPump(std::function<void()> pump);

// Runs `call` on the thread that owns `hwnd` and returns when it has ended,
// with the waiting of SendMessage: from another thread the caller blocks and
// meanwhile handles the messages sent to its own thread. With a null `hwnd`
// or a window of the calling thread it runs at once here. FALSE, without
// running it, when `hwnd` is no window (any more) or its thread has ended.
// What `call` throws is thrown to the caller.
BOOL CallOnWindowThread(HWND hwnd, const std::function<void()>& call);

// Handles at most one queued message of the calling thread, without the event
// pump; for an event loop that serves the queue itself. TRUE when one was.
BOOL PumpQueuedMessage();

// TRUE when the calling thread is handling a message that another thread sent
// to `hwnd`, in the handler now running or in one lower on its stack (a
// nested loop inside a handler): that sender waits for this thread.
BOOL InSendMessageTo(HWND hwnd);

// TRUE when `hwnd` is a window of the calling thread.
BOOL IsOwnWindow(HWND hwnd);

}  // namespace platform
