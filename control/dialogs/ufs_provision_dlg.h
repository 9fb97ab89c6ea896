// The "UFS Provision Table" page of the UFS header editor: every field of the
// working block outside the partition table, one per row.
#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QWidget>
#include <cstdint>
#include <optional>

#include "control/buffer/ufs/ufs_header.h"
#include "control/buffer/ufs/ufs_provision_rows.h"

class CMemoryMapFile;

// The block's fields as rows: a joined side heading per group, then offset,
// size, name and value. Reads the block whenever a cell is asked for.
class CUFSProvisionModel : public QAbstractTableModel {
public:
    enum Column { kSideColumn, kOffsetColumn, kSizeColumn, kNameColumn, kValueColumn, kColumns };

    CUFSProvisionModel(tvbuf::UfsHeader* block, CMemoryMapFile* buffer, int32_t deviceIndex, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    tvbuf::UfsHeader* Block() const { return block_; }
    const tvbuf::UfsDeviceFacts& Device() const { return device_; }
    // How the value of `row` is edited (nothing without a block).
    tvbuf::UfsRowEdit EditOf(int row) const;
    // Takes the device again and repaints every cell from the block.
    void Refresh();
    // Repaints every cell after the block changed.
    void BlockChanged();
    void SetHeadingBackground(const QColor& colour) { headingBackground_ = colour; }

    static QFont HeadingFont();
    static QFont CellFont();
    static QFont ExtraLightFont();
    static QFont StruckOutFont();
    static const QColor kRed;
    static const QColor kBlack;

private:
    tvbuf::UfsHeader* block_;
    CMemoryMapFile* buffer_;
    int32_t deviceIndex_;
    tvbuf::UfsDeviceFacts device_;
    QColor headingBackground_;
};

class CUFSProvisionGridCtrl;

// Opens the value editors: hexadecimal fields, names, Partitions and lists.
class CUFSProvisionDelegate : public QStyledItemDelegate {
public:
    explicit CUFSProvisionDelegate(CUFSProvisionGridCtrl* grid);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

    // The editor open now (null when none is).
    QWidget* Editor() const { return editor_; }

private:
    CUFSProvisionGridCtrl* grid_;
    mutable QPointer<QWidget> editor_;
};

class CUFSProvisionGridCtrl : public QTableView {
public:
    CUFSProvisionGridCtrl(tvbuf::UfsHeader* block, CMemoryMapFile* buffer, int32_t deviceIndex,
                          QWidget* parent = nullptr);

    CUFSProvisionModel& Model() const { return *model_; }
    // The value editor or drop list open now, or null.
    QWidget* ActiveEditor() const { return delegate_->Editor(); }
    QModelIndex ValueIndex(int row) const { return model_->index(row, CUFSProvisionModel::kValueColumn); }

    // What the editor opened by typing starts with (none: the value).
    const std::optional<QString>& TypedStart() const { return typedStart_; }

protected:
    bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;

private:
    CUFSProvisionModel* model_;
    CUFSProvisionDelegate* delegate_;
    std::optional<QString> typedStart_;
};

class CUFSProvisionDlg : public QWidget {
public:
    // Reads and writes `block` in place.
    CUFSProvisionDlg(tvbuf::UfsHeader* block, CMemoryMapFile* buffer, int32_t deviceIndex, QWidget* parent = nullptr);
    ~CUFSProvisionDlg() override;

    // Shows the block's values again.
    void RedrawGrid();

    CUFSProvisionGridCtrl& Grid() const { return *grid_; }

private:
    CUFSProvisionGridCtrl* grid_;
};
