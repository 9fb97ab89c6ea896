// A heading text painted over a grid's corner button.
#pragma once

#include <QAbstractButton>
#include <QEvent>
#include <QObject>
#include <QPainter>
#include <QString>
#include <QStyle>
#include <QStyleOptionHeader>
#include <utility>

namespace dialogs {

// Paints `text` as a header section on `corner`; owned by the corner button.
class CornerHeading final : public QObject {
public:
    CornerHeading(QAbstractButton* corner, QString text) : QObject(corner), text_(std::move(text)) {
        corner->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Paint) return false;
        auto* corner = static_cast<QWidget*>(watched);
        QPainter painter(corner);
        QStyleOptionHeader option;
        option.initFrom(corner);
        option.state |= QStyle::State_Enabled;  // a heading, not a button out of use
        option.rect = corner->rect();
        option.position = QStyleOptionHeader::OnlyOneSection;
        option.text = text_;
        option.textAlignment = Qt::AlignCenter;
        corner->style()->drawControl(QStyle::CE_Header, &option, &painter, corner);
        return true;
    }

private:
    QString text_;
};

}  // namespace dialogs
