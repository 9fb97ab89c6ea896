/*
 * Shows a run of bits from a buffer as a read-only grid of 0 and 1. The model works out each cell
 * from its row and column when the view asks for it, so the grid costs no memory per bit; the
 * bytes behind the cells come through a one-chunk cache. The dialog builds the model first, then
 * fixes the sizes of the table around it from the font and the model's counts. Cell() asks the
 * same text function as the painting does, so both give the same answer.
 */
#include "control/dialogs/view_bits_dlg.h"

#include <QAbstractTableModel>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "control/buffer/storage/memory_map_file.h"
#include "control/dialogs/dialog_base.h"

namespace {

constexpr int kHeadingRows = 3;
constexpr uint64_t kChunkBytes = 65536;

// The cells, computed when shown: only the bytes of the bits on screen are
// read, a chunk at a time.
class BitGridModel final : public QAbstractTableModel {
public:
    // A column count of 0 is raised to 1 here, which keeps the divisions by columns_ valid; the
    // dialog's own Columns member still holds the number as passed.
    BitGridModel(CMemoryMapFile* buffer, uint32_t bits, uint16_t columns, QColor heading, QObject* parent)
        : QAbstractTableModel(parent), buffer_(buffer), bits_(bits), columns_(std::max<uint16_t>(columns, 1)),
          heading_(heading) {
        // Rounded up, so a part-filled last row counts: 20 bits in 8 columns give (20 + 7) / 8 = 3
        // rows. The sum is made in 64 bits because a bit count near the 32-bit limit would wrap.
        const uint64_t dataRows = (uint64_t{bits_} + columns_ - 1) / columns_;
        // Qt counts rows in int, and one column with more than INT_MAX bits would not fit, so the
        // rows beyond are cut off.
        rows_ = static_cast<int>(std::min<uint64_t>(dataRows + kHeadingRows, INT_MAX));
        const uint64_t needed = (uint64_t{bits_} + 7) / 8;
        // Stays 0 without a buffer, and Byte() then returns before it touches the pointer.
        available_ = buffer_ ? std::min(needed, buffer_->BufferSize()) : 0;
    }

    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : rows_; }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : columns_ + 1; }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid()) return {};
        if (role == Qt::TextAlignmentRole) return QVariant::fromValue(Qt::Alignment(Qt::AlignCenter));
        if (role == Qt::BackgroundRole) {
            if (index.row() < kHeadingRows || index.column() == 0) return heading_;
            return {};
        }
        if (role != Qt::DisplayRole) return {};
        return Text(index.row(), index.column());
    }

    QString Text(int row, int col) const {
        // col may equal columns_, since column 0 holds the address and the bits take columns 1 to
        // columns_.
        if (row < 0 || row >= rows_ || col < 0 || col > columns_) return {};
        char text[24];
        if (row < kHeadingRows) {
            if (col == 0) {
                std::snprintf(text, sizeof text, "Address%d", row);
                return QString::fromLatin1(text);
            }
            // Column number k as three digits, one a heading row.
            const int k = col - 1;
            // Column 127 reads 1, 2, 7 downwards. Only the last three digits are kept, so column
            // 1000 reads 0, 0, 0 again.
            const int digit = row == 0 ? k / 100 % 10 : row == 1 ? k / 10 % 10 : k % 10;
            return QString::number(digit);
        }
        const uint64_t r = static_cast<uint64_t>(row - kHeadingRows);
        if (col == 0) {
            // The address counts bits, not bytes: with 16 columns the third data row starts at bit
            // 32 and shows 000020.
            std::snprintf(text, sizeof text, "%06llX", static_cast<unsigned long long>(r * columns_));
            return QString::fromLatin1(text);
        }
        // With 16 columns, data row 2 and col 6 give bit 37, which is bit 5 of byte 4; bit 0 is
        // the lowest of its byte. Cells after the last bit of a part-filled row stay empty.
        const uint64_t b = r * columns_ + static_cast<uint64_t>(col - 1);
        if (b >= bits_) return {};
        const int byte = Byte(b / 8);
        if (byte < 0) return {};
        return (byte >> (b % 8)) & 1 ? QStringLiteral("1") : QStringLiteral("0");
    }

private:
    // The byte at `offset`, or -1 when the buffer does not hold it.
    int Byte(uint64_t offset) const {
        if (offset >= available_) return -1;
        // Chunks start at multiples of kChunkBytes, so offset 70000 falls in the chunk at 65536.
        // Neighbouring cells then share one read.
        const uint64_t start = offset - offset % kChunkBytes;
        if (chunk_.empty() || start != chunkStart_) {
            // The last chunk is cut to what is left, so a read does not run past available_.
            chunk_.assign(static_cast<size_t>(std::min(kChunkBytes, available_ - start)), 0);
            chunkStart_ = start;
            if (!buffer_->ReadData(start, chunk_.data(), chunk_.size())) {
                // An empty chunk marks the cache as invalid. Without this the zeros just assigned
                // would pass for data at the next call; as it is, that call reads again.
                chunk_.clear();
                return -1;
            }
        }
        return chunk_[static_cast<size_t>(offset - start)];
    }

    CMemoryMapFile* buffer_;
    uint32_t bits_;
    uint16_t columns_;
    QColor heading_;
    int rows_ = 0;
    uint64_t available_ = 0;  // bytes of the bits that the buffer holds
    // Mutable because the const data() path fills the cache.
    mutable std::vector<uint8_t> chunk_;
    mutable uint64_t chunkStart_ = 0;
};

}  // namespace

CViewBitsBufferDlg::CViewBitsBufferDlg(CMemoryMapFile* buffer, uint32_t bits, uint16_t columns, QWidget* parent)
    : QDialog(parent), Buffer(buffer), BitCount(bits), Columns(columns) {
    setWindowTitle(QStringLiteral("View Bits Buffer"));
    model_ = new BitGridModel(buffer, bits, columns, palette().color(QPalette::Button), this);
    grid_ = new QTableView(this);
    grid_->setObjectName(QStringLiteral("BitGrid"));
    grid_->setModel(model_);
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    grid_->setTabKeyNavigation(false);
    grid_->horizontalHeader()->hide();
    grid_->verticalHeader()->hide();
    grid_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    // Widths from the texts the cells hold.
    const QFontMetrics metrics(grid_->font());
    const int margin = 2 * (grid_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid_) + 1);
    const int pad = metrics.horizontalAdvance(QLatin1Char('0')) / 2 + margin;
    QHeaderView* columnsHeader = grid_->horizontalHeader();
    columnsHeader->setMinimumSectionSize(1);
    columnsHeader->setSectionResizeMode(QHeaderView::Fixed);
    columnsHeader->setDefaultSectionSize(metrics.horizontalAdvance(QStringLiteral("0")) + pad);
    grid_->setColumnWidth(0, metrics.horizontalAdvance(QStringLiteral("Address0")) + 2 * pad);
    QHeaderView* rowsHeader = grid_->verticalHeader();
    rowsHeader->setMinimumSectionSize(1);
    rowsHeader->setSectionResizeMode(QHeaderView::Fixed);
    rowsHeader->setDefaultSectionSize(metrics.height() + 4);

    int width = 2 * grid_->frameWidth() + grid_->verticalScrollBar()->sizeHint().width();
    for (int c = 0; c < model_->columnCount({}); ++c) width += grid_->columnWidth(c);
    grid_->setMinimumWidth(width);
    // Asks for room for at most 24 rows, heading rows included; longer grids scroll.
    grid_->setMinimumHeight(std::min(model_->rowCount({}), 24) * rowsHeader->defaultSectionSize() +
                            2 * grid_->frameWidth());

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(grid_, 1);
    layout->addLayout(buttons);
}

int CViewBitsBufferDlg::DoModal() { return dialogs::RunModal(*this, "CViewBitsBufferDlg", nullptr); }

int CViewBitsBufferDlg::Rows() const { return model_->rowCount({}); }
int CViewBitsBufferDlg::Cols() const { return model_->columnCount({}); }

QString CViewBitsBufferDlg::Cell(int row, int col) const {
    // The cast holds because the constructor stores nothing but a BitGridModel in model_.
    return static_cast<const BitGridModel*>(model_)->Text(row, col);
}
