#include "app/widgets/TypingLimitEdit.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>

namespace quorvix::app {

namespace {

// The keys QLineEdit turns into inserted text: printable text without Ctrl, or with Ctrl+Alt (AltGr on
// some layouts), and formatting characters, which some systems type with Ctrl+Shift.
bool insertsText(const QKeyEvent& event) {
    const QString text = event.text();
    if (text.isEmpty()) {
        return false;
    }
    const QChar first = text.front();
    if (first.category() == QChar::Other_Format) {
        return true;
    }
    const Qt::KeyboardModifiers modifiers = event.modifiers() & ~Qt::KeypadModifier;
    if (modifiers == Qt::ControlModifier || modifiers == (Qt::ControlModifier | Qt::ShiftModifier)) {
        return false;
    }
    return first.isPrint() || first.category() == QChar::Other_PrivateUse || first.isHighSurrogate();
}

} // namespace

TypingLimitEdit::TypingLimitEdit(QWidget* parent) : QLineEdit(parent) {}

void TypingLimitEdit::setTypingLimit(int limit) {
    typingLimit_ = limit < 0 ? 0 : limit;
}

QString TypingLimitEdit::fitToLimit(const QString& inserted, qsizetype replaced) const {
    if (typingLimit_ <= 0) {
        return inserted;
    }
    const qsizetype room = typingLimit_ - (text().size() - replaced);
    if (room >= inserted.size()) {
        return inserted;
    }
    if (room <= 0) {
        return {};
    }
    qsizetype length = room;
    if (inserted.at(length - 1).isHighSurrogate()) {
        --length;
    }
    return inserted.left(length);
}

void TypingLimitEdit::pasteWithinTypingLimit() {
    if (isReadOnly()) {
        return;
    }
    const QString clip = QGuiApplication::clipboard()->text();
    const QString fitting = fitToLimit(clip, selectedText().size());
    if (fitting.size() == clip.size()) {
        paste();
    } else if (!fitting.isEmpty()) {
        insert(fitting);
    }
}

void TypingLimitEdit::keyPressEvent(QKeyEvent* event) {
    if (!isReadOnly()) {
        if (event->matches(QKeySequence::Paste)) {
            pasteWithinTypingLimit();
            event->accept();
            return;
        }
        if (insertsText(*event)) {
            const QString typed = event->text();
            const QString fitting = fitToLimit(typed, selectedText().size());
            if (fitting.size() < typed.size()) {
                if (!fitting.isEmpty()) {
                    insert(fitting);
                }
                event->accept();
                return;
            }
        }
    }
    QLineEdit::keyPressEvent(event);
}

void TypingLimitEdit::inputMethodEvent(QInputMethodEvent* event) {
    const QString commit = event->commitString();
    if (!isReadOnly() && !commit.isEmpty()) {
        // A commit replaces the given range around the cursor, or else the selection.
        const qsizetype replaced =
            event->replacementLength() > 0 ? event->replacementLength() : selectedText().size();
        const QString fitting = fitToLimit(commit, replaced);
        if (fitting.size() < commit.size()) {
            QInputMethodEvent trimmed(event->preeditString(), event->attributes());
            if (fitting.isEmpty()) {
                trimmed.setCommitString(QString());
            } else {
                trimmed.setCommitString(fitting, event->replacementStart(), event->replacementLength());
            }
            QLineEdit::inputMethodEvent(&trimmed);
            event->setAccepted(trimmed.isAccepted());
            return;
        }
    }
    QLineEdit::inputMethodEvent(event);
}

void TypingLimitEdit::dropEvent(QDropEvent* event) {
    const QMimeData* mime = event->mimeData();
    // Moving the edit's own selection within it keeps the length; everything else is an insertion.
    const bool movesOwnSelection = event->source() == this && event->dropAction() == Qt::MoveAction;
    if (!isReadOnly() && mime != nullptr && mime->hasText() && !movesOwnSelection) {
        const QString dropped = mime->text();
        const QString fitting = fitToLimit(dropped, 0);
        if (fitting.size() < dropped.size()) {
            // With no text at all QLineEdit takes its own way of refusing a drop.
            QMimeData trimmedData;
            if (!fitting.isEmpty()) {
                trimmedData.setText(fitting);
            }
            QDropEvent trimmed(event->position(), event->possibleActions(), &trimmedData, event->buttons(),
                               event->modifiers(), event->type());
            trimmed.setDropAction(event->dropAction());
            QLineEdit::dropEvent(&trimmed);
            event->setDropAction(trimmed.dropAction());
            event->setAccepted(trimmed.isAccepted());
            return;
        }
    }
    QLineEdit::dropEvent(event);
}

void TypingLimitEdit::mouseReleaseEvent(QMouseEvent* event) {
    // On X11 a middle click pastes the selection clipboard, after dropping the edit's own selection.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (event->button() == Qt::MiddleButton && !isReadOnly() && clipboard->supportsSelection()) {
        const QString selection = clipboard->text(QClipboard::Selection);
        const QString fitting = fitToLimit(selection, 0);
        if (fitting.size() < selection.size()) {
            if (!fitting.isEmpty()) {
                deselect();
                insert(fitting);
            }
            event->accept();
            return;
        }
    }
    QLineEdit::mouseReleaseEvent(event);
}

void TypingLimitEdit::contextMenuEvent(QContextMenuEvent* event) {
    // The standard menu's Paste calls the non-virtual QLineEdit::paste(); it is rewired to the limited one.
    // The actions carry no object names, only their texts, built from QLineEdit's own translation of
    // "&Paste" followed by a tab and the shortcut.
    QPointer<QMenu> menu = createStandardContextMenu();
    if (menu == nullptr) {
        return;
    }
    const QString pasteText = QLineEdit::tr("&Paste");
    for (QAction* action : menu->actions()) {
        const QString text = action->text();
        if (text == pasteText || text.startsWith(pasteText + QLatin1Char('\t'))) {
            action->disconnect(this);
            connect(action, &QAction::triggered, this, &TypingLimitEdit::pasteWithinTypingLimit);
        }
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

} // namespace quorvix::app
