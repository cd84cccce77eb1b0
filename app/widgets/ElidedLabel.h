#pragma once

#include <QLabel>
#include <QString>

namespace quorvix::app {

// A one-line label that cuts its text to the width it is given ("…" where it is cut, at the end or in
// the middle) and then shows the whole text as its tooltip, so a long path or reason never pushes its
// neighbours aside and can always be read whole.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(Qt::TextElideMode mode = Qt::ElideRight, QWidget* parent = nullptr);

    void setFullText(const QString& text);
    QString fullText() const { return full_; }
    // Whether the text shown is cut.
    bool isElided() const { return text() != full_; }

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void refit();
    // The height of one whole line of text with the label's margin and frame.
    int lineHeight() const;

    QString full_;
    Qt::TextElideMode mode_;
};

} // namespace quorvix::app
