#pragma once

#include <QLineEdit>

namespace quorvix::app {

// An edit box whose length limit binds the operator's input only. Typing, pasting (keyboard, context
// menu, middle button), input-method commits and drops are cut to the room the limit leaves, and refused
// whole when no room is left; text set by code (setText(), insert()) is taken whole, even past the limit.
// A text that code made longer than the limit can be shortened but never lengthened by the operator.
//
// QLineEdit::maxLength stays at its default: it would also cut text set by code.
class TypingLimitEdit : public QLineEdit {
    Q_OBJECT
    // The most characters (UTF-16 code units) the operator's input may produce; 0 means no limit.
    Q_PROPERTY(int typingLimit READ typingLimit WRITE setTypingLimit)

public:
    explicit TypingLimitEdit(QWidget* parent = nullptr);

    int typingLimit() const { return typingLimit_; }
    // Changing the limit leaves the current text as it is.
    void setTypingLimit(int limit);

public slots:
    // Pastes as much of the clipboard's text as the limit leaves room for, replacing the selection;
    // when nothing fits, nothing changes.
    void pasteWithinTypingLimit();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The leading part of inserted that fits when replaced characters of the current text give way.
    QString fitToLimit(const QString& inserted, qsizetype replaced) const;

    int typingLimit_ = 0;
};

} // namespace quorvix::app
