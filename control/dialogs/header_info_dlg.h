// The header information dialog: the text fields of the vendor header that
// the header command writes in front of the buffer data.
#pragma once

#include <QDialog>
#include <QPointer>
#include <array>
#include <string>

#include "control/buffer/formats/vendor_header.h"
#include "control/dialogs/logic/header_info.h"

class QLineEdit;

class CHeaderInfo : public QDialog {
public:
    // `owner` is the widget the dialog is shown over; it does not own the dialog.
    explicit CHeaderInfo(QWidget* owner = nullptr);

    // Filled by the caller before DoModal; holds the edited fields after IDOK.
    tvbuf::VendorHeaderFields Fields{};
    // Caption of the box that refuses empty fields.
    std::string WarningCaption = "Tarvel-K Warning";
    // OK stores an empty Remark and an empty Production NO as "..".
    bool DotsForEmptyNotes = false;

    // IDOK or IDCANCEL.
    int DoModal();

    void OnInitDialog();
    void OnOK();

    // The edit of a control id (see header_info::Fields), or null.
    QLineEdit* Edit(int editId) const;

    void accept() override { OnOK(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    QPointer<QWidget> owner_;
    std::array<QLineEdit*, header_info::kFieldCount> edits_{};
};
