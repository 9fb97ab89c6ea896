// Answers the modal dialogs that show on the GUI thread while a test waits
// in the event loop: a dialog's own loop runs inside that wait, so the
// answers come from a timer that runs inside it. And the file dialog worked
// as an operator works it.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/event_wait.h"

namespace tvtest {

// Answers the modal dialogs of the GUI thread in the order they show: each
// answer is given to the next dialog that becomes the active modal widget.
// It acts from a timer, so from inside the dialog's own event loop.
class ModalAnswers {
public:
    ModalAnswers() {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] { Look(); });
        timer_.start();
    }
    // What to do with the next dialog.
    void Then(std::function<void(QWidget*)> answer) { answers_.push_back(std::move(answer)); }
    bool AllAnswered() const { return answers_.empty(); }
    // Dialogs that showed with no answer waiting, or that an answer left
    // open; each is cancelled, so a wrong answer never blocks the test.
    const std::vector<std::string>& Unexpected() const { return unexpected_; }

private:
    static constexpr int kLeftOpenTicks = 400;

    void Look() {
        QWidget* shown = QApplication::activeModalWidget();
        if (last_ && (shown != last_ || !last_->isVisible())) last_ = nullptr;
        if (!shown) return;
        if (shown == last_) {
            if (++ticks_ == kLeftOpenTicks) Cancel(shown, "left open: ");
            return;
        }
        last_ = shown;
        ticks_ = 0;
        if (answers_.empty()) {
            Cancel(shown, "");
            return;
        }
        auto answer = std::move(answers_.front());
        answers_.pop_front();
        answer(shown);
        // Closed by the answer: a later showing of the same dialog is new.
        if (last_ && !last_->isVisible()) last_ = nullptr;
    }

    void Cancel(QWidget* shown, const std::string& why) {
        unexpected_.push_back(why + shown->windowTitle().toStdString());
        if (auto* dlg = qobject_cast<QDialog*>(shown)) dlg->reject();
    }

    QTimer timer_;
    QPointer<QWidget> last_;
    int ticks_ = 0;
    std::deque<std::function<void(QWidget*)>> answers_;
    std::vector<std::string> unexpected_;
};

// Works Qt's own file dialog `dialog` as an operator does: the file type
// whose name starts with `type` (empty: the one shown), once the folder is
// read the path in the name field, then Open or Save.
inline void ChooseInFileDialog(QWidget* dialog, const QString& type, const std::string& path) {
    auto* files = qobject_cast<QFileDialog*>(dialog);
    ASSERT_NE(files, nullptr) << dialog->metaObject()->className();
    EXPECT_TRUE(files->testOption(QFileDialog::DontUseNativeDialog));
    if (!type.isEmpty()) {
        QString chosen;
        for (const QString& filter : files->nameFilters())
            if (filter.startsWith(type)) chosen = filter;
        ASSERT_FALSE(chosen.isEmpty()) << files->nameFilters().join(" | ").toStdString();
        files->selectNameFilter(chosen);
    }
    // A name given before the dialog has read the file leaves Open disabled.
    const QString wanted = QString::fromStdString(path);
    if (auto* model = files->findChild<QFileSystemModel*>(); model && QFileInfo::exists(wanted))
        (void)QTest::qWaitFor([&] { return model->index(wanted).isValid(); }, kEventWaitMs);
    auto* name = files->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    // Set whole: typed, the name's completion list would take the click.
    name->setText(QString::fromStdString(path));
    auto* box = files->findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    QPushButton* accept = box->button(QDialogButtonBox::Open) ? box->button(QDialogButtonBox::Open)
                                                              : box->button(QDialogButtonBox::Save);
    ASSERT_NE(accept, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([&] { return accept->isEnabled(); }, kEventWaitMs));
    QTest::mouseClick(accept, Qt::LeftButton);
}

inline void CancelFileDialog(QWidget* dialog) {
    auto* files = qobject_cast<QFileDialog*>(dialog);
    ASSERT_NE(files, nullptr) << dialog->metaObject()->className();
    auto* box = files->findChild<QDialogButtonBox*>();
    ASSERT_NE(box, nullptr);
    QTest::mouseClick(box->button(QDialogButtonBox::Cancel), Qt::LeftButton);
}

}  // namespace tvtest
