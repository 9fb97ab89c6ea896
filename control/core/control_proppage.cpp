/*
 * Builds the control's single Qt page, a label naming the control type. Each object holds the
 * module lock from constructor to destructor and deletes itself when its last reference is
 * released.
 */
#include "control/core/control_proppage.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

CTarvelKActiveXAPropPage::CTarvelKActiveXAPropPage(const ModelValues& values) : values_(values) {
    platform::ModuleLock::Lock();
}

CTarvelKActiveXAPropPage::~CTarvelKActiveXAPropPage() { platform::ModuleLock::Unlock(); }

HRESULT CTarvelKActiveXAPropPage::QueryInterface(const IID& iid, void** out) {
    if (!out) return E_POINTER;
    // IUnknown is the one interface answered; success hands the caller a reference it must
    // release.
    if (!(iid == IID_IUnknown)) {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
}

ULONG CTarvelKActiveXAPropPage::AddRef() { return ++refs_; }

ULONG CTarvelKActiveXAPropPage::Release() {
    // The count is kept in a local because no member may be read after the delete.
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
}

QWidget* CTarvelKActiveXAPropPage::CreatePage(QWidget* parent) const {
    auto* page = new QWidget(parent);
    page->setWindowTitle(QStringLiteral("General"));
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(new QLabel(QString::fromUtf8(values_.controlTypeName) + QStringLiteral(" has no properties to set."), page));
    return page;
}
