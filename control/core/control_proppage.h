// The control's property page: one "General" page with nothing to set.
#pragma once

#include <atomic>

#include "control/core/model_values.h"
#include "platform/automation.h"

class QWidget;

class CTarvelKActiveXAPropPage final : public IUnknown {
public:
    // Created with one reference, which the caller owns.
    explicit CTarvelKActiveXAPropPage(const ModelValues& values);
    CTarvelKActiveXAPropPage(const CTarvelKActiveXAPropPage&) = delete;
    CTarvelKActiveXAPropPage& operator=(const CTarvelKActiveXAPropPage&) = delete;

    HRESULT QueryInterface(const IID& iid, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // Builds the page (GUI thread); the caller owns it. It exchanges no values.
    QWidget* CreatePage(QWidget* parent) const;

private:
    ~CTarvelKActiveXAPropPage();

    const ModelValues& values_;
    std::atomic<ULONG> refs_{1};
};
