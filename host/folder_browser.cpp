/*
 * Lets the user pick a folder, or a file if allowed, from a tree of the whole file system. The
 * constructor builds the tree and connects its current item to OnSelectionChanged, which asks the
 * caller's check whether OK may be pressed. Select does the same from code, and SelectedPath reads
 * the result.
 */
#include "host/folder_browser.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

CFolderBrowserDlg::CFolderBrowserDlg(const QString& title, const QString& initialPath, bool listFiles,
                                     platform::FolderSelectionCheck check, QWidget* parent)
    : QDialog(parent), check_(std::move(check)) {
    // The titles double an ampersand, as the shell's static text wants it.
    const QString shown = QString(title).replace(QStringLiteral("&&"), QStringLiteral("&"));
    setWindowTitle(shown);
    model_ = new QFileSystemModel(this);
    QDir::Filters filters = QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives;
    if (listFiles) filters |= QDir::Files;
    model_->setFilter(filters);
    model_->setRootPath(QDir::rootPath());

    tree_ = new QTreeView(this);
    // Must precede the connect to selectionModel() below, because setModel gives the tree a new
    // selection model.
    tree_->setModel(model_);
    tree_->setRootIndex(model_->index(QDir::rootPath()));
    tree_->setHeaderHidden(true);
    for (int column = 1; column < model_->columnCount(); ++column) tree_->hideColumn(column);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);

    ok_ = new QPushButton(QStringLiteral("OK"), this);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    ok_->setDefault(true);
    ok_->setEnabled(false);
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(tree_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] { OnSelectionChanged(); });

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(shown, this));
    layout->addWidget(tree_, 1);
    layout->addLayout(buttons);
    resize(360, 420);

    // Comes last because Select updates ok_ through OnSelectionChanged. A path that is not found
    // leaves OK disabled.
    if (!initialPath.isEmpty()) Select(initialPath);
}

bool CFolderBrowserDlg::Select(const QString& path) {
    const QModelIndex index = model_->index(QFileInfo(path).absoluteFilePath());
    if (!index.isValid()) return false;
    tree_->setCurrentIndex(index);
    tree_->scrollTo(index);
    // Setting an item that is already current emits no signal, so the check is run here too; for a
    // new item it runs twice.
    OnSelectionChanged();
    return true;
}

QString CFolderBrowserDlg::SelectedPath() const {
    const QModelIndex index = tree_->currentIndex();
    return index.isValid() ? model_->filePath(index) : QString();
}

void CFolderBrowserDlg::OnSelectionChanged() {
    const QString path = SelectedPath();
    // The check gets the path in lower case, such as /data/rom for /Data/ROM, while SelectedPath
    // keeps the real case. Without a check, any selected item will do.
    ok_->setEnabled(!path.isEmpty() && (!check_ || check_(path.toLower().toStdString())));
}
