/*
 * Keeps the whole text apart from the cut one QLabel draws, and works out the cut again when the
 * text, the size or the font changes.
 */
#include "app/widgets/ElidedLabel.h"

#include <QEvent>
#include <QFontMetrics>

namespace quorvix::app {

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, QWidget* parent) : QLabel(parent), mode_(mode) {
    setTextFormat(Qt::PlainText);
    // Ignored lets a layout make the label narrower than its hint.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
    // An empty text goes through even when none is stored, clearing anything set directly with
    // setText().
    if (text == full_ && !text.isEmpty())
        return;
    full_ = text;
    refit();
    updateGeometry();
}

QSize ElidedLabel::minimumSizeHint() const {
    return {0, lineHeight()};
}

QSize ElidedLabel::sizeHint() const {
    const QMargins around = contentsMargins();
    // Measured from the whole text, so the hint doesn't shrink with the cut.
    return {fontMetrics().horizontalAdvance(full_) + 2 * margin() + 2 * frameWidth() + around.left() +
                around.right(),
            lineHeight()};
}

int ElidedLabel::lineHeight() const {
    // The margin and the frame are drawn around the line, so the label is that much taller than its text.
    const QMargins around = contentsMargins();
    return fontMetrics().height() + 2 * margin() + 2 * frameWidth() + around.top() + around.bottom();
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    refit();
}

void ElidedLabel::changeEvent(QEvent* event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange)
        refit();
}

void ElidedLabel::refit() {
    // A contents width of 100 with a margin of 4 leaves 92 pixels; a negative result counts as 0
    // below.
    const int room = contentsRect().width() - 2 * margin();
    const QString shown = fontMetrics().elidedText(full_, mode_, std::max(room, 0));
    if (shown != text())
        setText(shown);
    setToolTip(shown == full_ ? QString() : full_);
}

} // namespace quorvix::app
