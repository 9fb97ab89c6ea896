#include "platform/qt_binding.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/message.h"

namespace platform::qt {
namespace {

// Shared by the bound thread and every thread that wakes it. The target
// QObject lives in the bound thread; wakers reach it only under `mu`, and it
// unregisters itself there before it goes.
struct Binding {
    std::mutex mu;
    QObject* target = nullptr;
    std::atomic<bool> scheduled{false};

    void Schedule();
};

class Drainer : public QObject {
public:
    explicit Drainer(std::shared_ptr<Binding> binding) : binding_(std::move(binding)) {}
    ~Drainer() override {
        std::lock_guard lock(binding_->mu);
        if (binding_->target == this) binding_->target = nullptr;
    }

    // Handles one message per queued call, after queuing the next call when
    // more are pending, so that a handler that opens a modal loop does not
    // hold back the messages behind it.
    void Drain() {
        binding_->scheduled = false;
        if (!WaitMessage(0)) return;
        binding_->Schedule();
        platform::PumpQueuedMessage();
    }

private:
    std::shared_ptr<Binding> binding_;
};

void Binding::Schedule() {
    if (scheduled.exchange(true)) return;
    std::lock_guard lock(mu);
    if (!target) return;
    auto* drainer = static_cast<Drainer*>(target);
    QMetaObject::invokeMethod(drainer, [drainer] { drainer->Drain(); }, Qt::QueuedConnection);
}

thread_local std::unique_ptr<Drainer> tlsDrainer;

// What PumpMessages adds on a bound thread: its pending Qt events, user input
// included, so that a Cancel button on this thread can stop a long loop.
void ProcessPendingEvents() {
    if (QCoreApplication::instance() && QAbstractEventDispatcher::instance())
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

}  // namespace

void BindThread() {
    if (tlsDrainer) return;
    auto binding = std::make_shared<Binding>();
    tlsDrainer = std::make_unique<Drainer>(binding);
    {
        std::lock_guard lock(binding->mu);
        binding->target = tlsDrainer.get();
    }
    platform::SetThreadWaker([binding] { binding->Schedule(); });
    platform::SetThreadEventPump(ProcessPendingEvents);
}

void UnbindThread() {
    if (!tlsDrainer) return;
    platform::SetThreadEventPump({});
    platform::SetThreadWaker({});
    tlsDrainer.reset();
}

}  // namespace platform::qt
