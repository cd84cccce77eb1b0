/*
 * Turns the events of one serial port in a production batch into a coloured tile: a look
 * (background, text colour and icon), a line of words, the NODE ID, pass and fail counts, and
 * lines for failure, next step and hook. State changes and unit results come in through separate
 * methods, and both end in setLook, which repaints the tile and renews its accessible text. The
 * flag moduleHeld_ links them: a finished unit sets it, so that later state changes keep the
 * result on view until the port waits again or is lost. The last result is also kept in
 * resultLook_ and resultWords_ so that moduleRecognised can bring it back. A call to reset clears
 * the counts and that memory.
 */
#include "app/production/PortTile.h"

#include "app/widgets/ElidedLabel.h"
#include "protocol/WriteInputs.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvix::app {

using production::PortState;
using production::UnitResult;

namespace {

// The icon of a look, drawn in the tile's text colour so that it reads on the tile's background.
class LookIcon : public QWidget {
public:
    // The look is only stored here and drawn in paintEvent, so setLook has to ask for an update to
    // become visible.
    explicit LookIcon(QWidget* parent) : QWidget(parent) {
        setFixedSize(28, 28);
        // Mouse events pass through the icon to the tile beneath it, so the icon leaves no dead
        // spot.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setLook(TileLook look) {
        look_ = look;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor ink = lookTextColour(look_);
        // The 3 pixel inset leaves room for the pen, half of whose 3.2 pixel width falls outside
        // the outline. The 28 pixel widget gives a box from 3 to 25 in both directions, so w and h
        // are 22 and the centre is (14, 14). The shapes below are fractions of that box.
        const QRectF box = QRectF(rect()).adjusted(3, 3, -3, -3);
        QPen pen(ink, 3.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        const QPointF c = box.center();
        const qreal w = box.width();
        const qreal h = box.height();
        switch (look_) {
        case TileLook::Waiting:
            p.drawEllipse(box.adjusted(2, 2, -2, -2));
            break;
        case TileLook::Writing: {
            QPainterPath arrow;
            arrow.moveTo(box.left() + w * 0.15, c.y());
            arrow.lineTo(box.right() - w * 0.1, c.y());
            // This second moveTo starts a separate stroke for the arrow head, so that no line
            // joins the end of the shaft to the head's upper corner.
            arrow.moveTo(box.right() - w * 0.45, box.top() + h * 0.2);
            arrow.lineTo(box.right() - w * 0.1, c.y());
            arrow.lineTo(box.right() - w * 0.45, box.bottom() - h * 0.2);
            p.drawPath(arrow);
            break;
        }
        case TileLook::Passed: {
            QPainterPath tick;
            // With the 22 pixel box the tick runs from (5.2, 14) down to (11.8, 21.7) and up to
            // (23.9, 6.3).
            tick.moveTo(box.left() + w * 0.1, c.y());
            tick.lineTo(box.left() + w * 0.4, box.bottom() - h * 0.15);
            tick.lineTo(box.right() - w * 0.05, box.top() + h * 0.15);
            p.drawPath(tick);
            break;
        }
        case TileLook::Failed:
            p.drawLine(box.topLeft() + QPointF(w * 0.12, h * 0.12),
                       box.bottomRight() - QPointF(w * 0.12, h * 0.12));
            p.drawLine(box.topRight() + QPointF(-w * 0.12, h * 0.12),
                       box.bottomLeft() + QPointF(w * 0.12, -h * 0.12));
            break;
        case TileLook::Remove: {
            // An eject mark: a triangle pointing up over a bar.
            QPainterPath eject;
            eject.moveTo(c.x(), box.top() + h * 0.05);
            eject.lineTo(box.right() - w * 0.08, box.top() + h * 0.6);
            eject.lineTo(box.left() + w * 0.08, box.top() + h * 0.6);
            eject.closeSubpath();
            // The brush fills the triangle; without it only the outline would be drawn. The bar
            // below is a plain line and needs the pen alone.
            p.setBrush(ink);
            p.drawPath(eject);
            p.drawLine(QPointF(box.left() + w * 0.08, box.bottom() - h * 0.05),
                       QPointF(box.right() - w * 0.08, box.bottom() - h * 0.05));
            break;
        }
        case TileLook::Unreachable: {
            QPainterPath triangle;
            triangle.moveTo(c.x(), box.top());
            triangle.lineTo(box.right(), box.bottom());
            triangle.lineTo(box.left(), box.bottom());
            triangle.closeSubpath();
            // A thinner pen keeps the exclamation mark clear of the triangle's sides. The painter
            // holds its own copy of the pen, so the changed pen must be set again before it takes
            // effect.
            pen.setWidthF(2.4);
            p.setPen(pen);
            p.drawPath(triangle);
            p.drawLine(QPointF(c.x(), box.top() + h * 0.35), QPointF(c.x(), box.top() + h * 0.68));
            // The round cap turns this single point into a dot as wide as the pen, the lower part
            // of the exclamation mark.
            p.drawPoint(QPointF(c.x(), box.top() + h * 0.85));
            break;
        }
        case TileLook::Lost: {
            // A cable cut in two: a plug on the left, a loose end on the right, a gap between.
            p.drawLine(QPointF(box.left(), c.y()), QPointF(box.left() + w * 0.3, c.y()));
            p.drawRect(QRectF(box.left() + w * 0.3, c.y() - h * 0.18, w * 0.14, h * 0.36));
            p.drawLine(QPointF(box.right() - w * 0.3, c.y() + h * 0.12),
                       QPointF(box.right(), c.y() + h * 0.12));
            p.drawLine(QPointF(c.x() - w * 0.02, box.top()), QPointF(c.x() + w * 0.1, box.bottom()));
            break;
        }
        case TileLook::Stopped:
            // The filled square takes the middle 60 percent of the box, 13.2 of 22 pixels.
            p.setBrush(ink);
            p.drawRect(box.adjusted(w * 0.2, h * 0.2, -w * 0.2, -h * 0.2));
            break;
        }
    }

private:
    // Matches the look that reset gives the tile.
    TileLook look_ = TileLook::Waiting;
};

// What the operator does next after a unit that did not pass, by its result.
QString nextStepFor(const production::UnitReport& report) {
    switch (report.result) {
    case UnitResult::Ok:
        return {};
    case UnitResult::Port:
        return QStringLiteral("Check the cable and the port, then plug the module in again.");
    case UnitResult::WriteFailed:
        return QStringLiteral("Reseat the module and plug it in again.");
    case UnitResult::VerifyMismatch:
        return QStringLiteral("Plug the module in again to rewrite it.");
    case UnitResult::ReadFailed:
        return QStringLiteral("Read it with quorvix-cli read -p PORT on a port of its own; if it reads well, "
                              "plug it in here again.");
    case UnitResult::AlreadyProgrammed:
        return QStringLiteral("Put the module aside and check it against the log.");
    }
    return QStringLiteral("Remove the module and check it against the log.");
}

// Whether a result counts against the yield. A result this view does not know is neither a pass nor a
// failure: it is shown in the engine's words, amber.
bool isFailure(UnitResult result) {
    switch (result) {
    case UnitResult::Ok:
        return false;
    case UnitResult::Port:
    case UnitResult::WriteFailed:
    case UnitResult::VerifyMismatch:
    case UnitResult::ReadFailed:
        return true;
    case UnitResult::AlreadyProgrammed:
        return false;
    }
    return false;
}

} // namespace

// The background of the tile and, for Remove, also of a failed hook line. A new look needs a
// colour dark enough for white text, or an exception in lookTextColour. Grey is the answer to a
// value outside the enumeration.
QColor lookColour(TileLook look) {
    switch (look) {
    case TileLook::Waiting:
        return QColor(0x5f, 0x63, 0x68);
    case TileLook::Writing:
        return QColor(0x15, 0x65, 0xc0);
    case TileLook::Passed:
        return QColor(0x2e, 0x7d, 0x32);
    case TileLook::Failed:
        return QColor(0xc6, 0x28, 0x28);
    case TileLook::Remove:
        return QColor(0xf5, 0xa6, 0x23);
    case TileLook::Unreachable:
        return QColor(0x6a, 0x1b, 0x9a);
    case TileLook::Lost:
        return QColor(0xad, 0x14, 0x57);
    case TileLook::Stopped:
        return QColor(0x42, 0x42, 0x42);
    }
    return Qt::gray;
}

// Amber is the one light background among the looks, so it alone takes black text. The icon draws
// with this colour too.
QColor lookTextColour(TileLook look) {
    return look == TileLook::Remove ? QColor(Qt::black) : QColor(Qt::white);
}

// A fixed name for the look itself, independent of the words on a tile: a Remove tile may read
// "Already programmed" while its look is still called "remove module". A value outside the
// enumeration gives an empty string.
QString lookName(TileLook look) {
    switch (look) {
    case TileLook::Waiting:
        return QStringLiteral("waiting");
    case TileLook::Writing:
        return QStringLiteral("writing");
    case TileLook::Passed:
        return QStringLiteral("passed");
    case TileLook::Failed:
        return QStringLiteral("failed");
    case TileLook::Remove:
        return QStringLiteral("remove module");
    case TileLook::Unreachable:
        return QStringLiteral("unreachable");
    case TileLook::Lost:
        return QStringLiteral("port lost");
    case TileLook::Stopped:
        return QStringLiteral("stopped");
    }
    return {};
}

// Drops the five characters of the prefix: "/dev/ttyUSB0" becomes "ttyUSB0". A name without the
// prefix comes back unchanged.
QString shortPortName(const QString& name) {
    return name.startsWith(QLatin1String("/dev/")) ? name.mid(5) : name;
}

// The byPath name wins over byId when both are present, and only the last component of the path is
// used. With neither, the nickname is empty and its label stays blank.
QString portNickname(const production::BatchPort& port) {
    if (!port.byPath.isEmpty())
        return QFileInfo(port.byPath).fileName();
    if (!port.byId.isEmpty())
        return QFileInfo(port.byId).fileName();
    return {};
}

PortTile::PortTile(const production::BatchPort& port, QWidget* parent) : QFrame(parent), port_(port) {
    setObjectName(QStringLiteral("PortTile"));
    setFrameShape(QFrame::StyledPanel);
    // Makes the tile reachable with the Tab key, so that keyboard and screen reader users can get
    // to the accessible text that refreshAccessibility maintains.
    setFocusPolicy(Qt::TabFocus);
    // Without this the Window colour that setLook puts in the palette would not be painted, and
    // the tile would show its parent's background.
    setAutoFillBackground(true);

    auto* icon = new LookIcon(this);
    icon_ = icon;
    // Cutting on the left keeps the end of a long name, where port names usually differ.
    name_ = new ElidedLabel(Qt::ElideLeft, this);
    name_->setObjectName(QStringLiteral("TileName"));
    QFont nameFont = name_->font();
    nameFont.setBold(true);
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.3);
    name_->setFont(nameFont);
    name_->setFullText(shortPortName(port.name));
    // The name takes the room it needs first; the nickname gets the rest.
    name_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    nickname_ = new ElidedLabel(Qt::ElideLeft, this);
    nickname_->setObjectName(QStringLiteral("TileNickname"));
    nickname_->setFullText(portNickname(port));
    nickname_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    state_ = new ElidedLabel(Qt::ElideRight, this);
    state_->setObjectName(QStringLiteral("TileState"));
    QFont stateFont = state_->font();
    stateFont.setBold(true);
    stateFont.setPointSizeF(stateFont.pointSizeF() * 1.2);
    state_->setFont(stateFont);
    // Twelve dashes stand for "no NODE ID" and fill the same twelve character places as a real
    // one. The same text is used in reset and unitDone.
    nodeId_ = new QLabel(QStringLiteral("------------"), this);
    nodeId_->setObjectName(QStringLiteral("TileNodeId"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setStyleHint(QFont::Monospace);
    mono.setBold(true);
    mono.setPixelSize(24);
    nodeId_->setFont(mono);
    nodeId_->setAlignment(Qt::AlignCenter);
    // The label's own text width is ignored by the layout. Otherwise the large font chosen by
    // fitNodeId would set a minimum width and keep the tile from being made narrower again.
    nodeId_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    counts_ = new ElidedLabel(Qt::ElideRight, this);
    counts_->setObjectName(QStringLiteral("TileCounts"));
    QFont countsFont = counts_->font();
    countsFont.setBold(true);
    countsFont.setPointSizeF(countsFont.pointSizeF() * 1.2);
    counts_->setFont(countsFont);
    failure_ = new ElidedLabel(Qt::ElideRight, this);
    failure_->setObjectName(QStringLiteral("TileFailure"));
    nextStep_ = new ElidedLabel(Qt::ElideRight, this);
    nextStep_->setObjectName(QStringLiteral("TileNextStep"));
    hook_ = new ElidedLabel(Qt::ElideRight, this);
    hook_->setObjectName(QStringLiteral("TileHook"));

    auto* top = new QHBoxLayout;
    top->addWidget(name_);
    top->addWidget(nickname_, 1);
    auto* stateRow = new QHBoxLayout;
    stateRow->addWidget(icon_);
    stateRow->addWidget(state_, 1);
    auto* layout = new QVBoxLayout(this);
    // The left and right margins are read back in fitNodeId, so a change here carries over to the
    // NODE ID's size.
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(4);
    layout->addLayout(top);
    layout->addLayout(stateRow);
    // Equal stretches above and below the NODE ID share the spare height and keep it midway
    // between the state row and the counts.
    layout->addStretch(1);
    layout->addWidget(nodeId_);
    layout->addStretch(1);
    layout->addWidget(counts_);
    layout->addWidget(failure_);
    layout->addWidget(nextStep_);
    layout->addWidget(hook_);
    // Has to come last: reset writes to the labels created above and reads several of them back
    // for the accessible text.
    reset();
}

// Puts the tile in its state for a new batch. Emptying resultWords_ is what marks "no result yet"
// for moduleRecognised, so resultLook_ needs no clearing. The counters and the NODE ID are set
// before setLook because that call already reads them for the accessible name.
void PortTile::reset() {
    resultWords_.clear();
    passed_ = 0;
    failed_ = 0;
    moduleHeld_ = false;
    nodeId_->setText(QStringLiteral("------------"));
    showFailure({}, {});
    showHook({}, false);
    setLook(TileLook::Waiting, QStringLiteral("Waiting for a module"));
    refreshCounts();
}

// The single place where the look changes, which keeps icon, colours and words in step. The child
// labels inherit the palette's text colour; the hook line escapes this while showHook has given it
// colours of its own. The words are set before the accessible text is rebuilt, since that reads
// them back from the label.
void PortTile::setLook(TileLook look, const QString& words) {
    look_ = look;
    // The cast is valid because the constructor puts nothing but a LookIcon in icon_.
    static_cast<LookIcon*>(icon_)->setLook(look);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, lookColour(look));
    palette.setColor(QPalette::WindowText, lookTextColour(look));
    setPalette(palette);
    state_->setFullText(words);
    refreshAccessibility();
}

// Two empty strings clear both lines. The accessible text is not rebuilt here, so callers that
// want the new reason spoken call this before setLook.
void PortTile::showFailure(const QString& reason, const QString& nextStep) {
    failure_->setFullText(reason);
    nextStep_->setFullText(nextStep.isEmpty() ? QString() : QStringLiteral("Next: ") + nextStep);
}

void PortTile::refreshCounts() {
    counts_->setFullText(QStringLiteral("Passed %1   Failed %2").arg(passed_).arg(failed_));
    refreshAccessibility();
}

// Rebuilds the spoken text from what the labels hold at this moment, so it must run after they
// have changed. The name carries port, state, NODE ID and counts; the description carries the
// failure and the next step, and is empty when both are.
void PortTile::refreshAccessibility() {
    QString summary = QStringLiteral("Port %1: %2, NODE ID %3, %4 passed, %5 failed")
                          .arg(shortPortName(port_.name), state_->fullText(), nodeId_->text())
                          .arg(passed_)
                          .arg(failed_);
    setAccessibleName(summary);
    QString details = failure_->fullText();
    if (!nextStep_->fullText().isEmpty())
        details += QLatin1Char(' ') + nextStep_->fullText();
    setAccessibleDescription(details.trimmed());
}

// Follows the port's progress only; counts and the NODE ID are left to unitStarted and unitDone.
// Each case returns, so the line after the switch is reached only by a state that has no case.
void PortTile::portStateChanged(PortState state) {
    switch (state) {
    case PortState::Waiting:
        // The module that was written (or failed) is gone: the tile is free for the next one.
        moduleHeld_ = false;
        setLook(TileLook::Waiting, QStringLiteral("Waiting for a module"));
        return;
    case PortState::Checking:
        setLook(TileLook::Writing, QStringLiteral("Checking the module"));
        return;
    case PortState::Writing:
        setLook(TileLook::Writing, QStringLiteral("Writing"));
        return;
    case PortState::Reading:
        setLook(TileLook::Writing, QStringLiteral("Reading back"));
        return;
    // When unitDone has already run, moduleHeld_ is set and its result must stay visible;
    // "Recording" would otherwise cover a "Passed" or "FAILED".
    case PortState::Done:
        // The unit's result follows once its record is on disk.
        if (!moduleHeld_)
            setLook(TileLook::Writing, QStringLiteral("Recording"));
        return;
    case PortState::PoolWait:
        setLook(TileLook::Unreachable, QStringLiteral("Waiting for the pool"));
        return;
    // Works in either order with portLost: if that has already painted the tile nothing is
    // redrawn, and if it comes later it adds the reason.
    case PortState::Lost:
        moduleHeld_ = false;
        if (look_ != TileLook::Lost)
            setLook(TileLook::Lost, QStringLiteral("PORT LOST"));
        return;
    case PortState::NoId:
        moduleHeld_ = true;
        setLook(TileLook::Remove, QStringLiteral("No NODE ID left"));
        showFailure(QStringLiteral("The range is used up: this module gets no NODE ID."),
                    QStringLiteral("Remove the module; program it in a batch on a new range."));
        return;
    // Only a tile with nothing left to tell turns to "Stopped". For example, one waiting for a
    // module changes, while one showing "Passed: remove it" or "PORT LOST" keeps its words.
    case PortState::Stopped:
        if (moduleHeld_ || look_ == TileLook::Unreachable || look_ == TileLook::Failed ||
            look_ == TileLook::Lost) {
            // What the tile says about the module in the fixture stays true after the batch: the footer
            // says that the batch ended.
            refreshAccessibility();
        } else {
            setLook(TileLook::Stopped, QStringLiteral("Stopped"));
        }
        return;
    }
    // A state without a case is shown by its own name on the neutral waiting look.
    setLook(TileLook::Waiting, production::stateName(state));
}

// Shows the number before the outcome is known and clears the hook line of the unit before. The
// look is not touched, as it comes from portStateChanged.
void PortTile::unitStarted(std::uint64_t nodeId) {
    nodeId_->setText(protocol::nodeIdText(nodeId));
    showHook({}, false);
    refreshAccessibility();
}

// Sorts a finished unit three ways: Ok adds to the passed count, a failure to the failed count,
// and anything else to neither. After 5 passes, 1 write failure and 1 module already programmed,
// the tile reads "Passed 5   Failed 1". In each branch the counter and the failure text are set
// before setLook, so that the accessible text it builds is up to date.
void PortTile::unitDone(const production::UnitReport& report) {
    moduleHeld_ = true;
    // A module that could not be read got no NODE ID: the tile shows none rather than twelve zeros.
    nodeId_->setText(report.nodeId != 0 ? protocol::nodeIdText(report.nodeId)
                                        : QStringLiteral("------------"));
    const QString result = report.record.value(QStringLiteral("result")).toString();
    if (report.result == UnitResult::Ok) {
        ++passed_;
        setLook(TileLook::Passed, QStringLiteral("Passed: remove it"));
    } else if (isFailure(report.result)) {
        ++failed_;
        showFailure(QStringLiteral("%1: %2").arg(result, report.detail.isEmpty() ? result : report.detail),
                    nextStepFor(report));
        setLook(TileLook::Failed, QStringLiteral("FAILED: remove it"));
    } else {
        showFailure(report.detail.isEmpty() ? result : QStringLiteral("%1: %2").arg(result, report.detail),
                    nextStepFor(report));
        setLook(TileLook::Remove, report.result == UnitResult::AlreadyProgrammed
                                      ? QStringLiteral("Already programmed")
                                      : QStringLiteral("%1: remove it").arg(result));
    }
    // Kept for moduleRecognised, because states such as Checking overwrite the look and the words
    // in the meantime.
    resultLook_ = look_;
    resultWords_ = state_->fullText();
    refreshCounts();
}

// Brings back the last result after a state such as "Checking the module" has replaced it, and
// counts nothing, so one unit is not tallied twice. Before the first result since reset there are
// no words to restore and the current look stays.
void PortTile::moduleRecognised() {
    moduleHeld_ = true;
    if (!resultWords_.isEmpty())
        setLook(resultLook_, resultWords_);
}

// Whatever module was in the fixture is no longer followed, so moduleHeld_ is cleared. The Lost
// look by itself keeps this message on view if the batch is stopped afterwards.
void PortTile::portLost(const QString& reason) {
    moduleHeld_ = false;
    showFailure(QStringLiteral("Port lost: %1").arg(reason),
                QStringLiteral("Plug the adapter back in (the port is opened again when it returns), or stop "
                               "and pick another port. Modules plugged in here are not seen."));
    setLook(TileLook::Lost, QStringLiteral("PORT LOST"));
}

// Success needs both a good hook and a written record; a hook that ran well but could not be
// recorded takes the failed path below. The text names the NODE ID, so a report that arrives after
// the next unit has started can still be matched to its module. Unit counts and the tile's look
// are unaffected.
void PortTile::hookDone(const production::HookReport& report) {
    if (report.ok() && report.recordError.isEmpty()) {
        showHook(QStringLiteral("Hook for %1: done").arg(protocol::nodeIdText(report.nodeId)), false);
        return;
    }
    // The most specific cause wins: a timeout first, then an exit code, then an error text, and
    // last the bare result word.
    QString text = QStringLiteral("Hook for %1: ").arg(protocol::nodeIdText(report.nodeId));
    if (report.result == QLatin1String("timed-out"))
        text += QStringLiteral("ran too long, killed");
    else if (report.exitCode)
        text += QStringLiteral("exit %1").arg(*report.exitCode);
    else if (!report.error.isEmpty())
        text += report.error;
    else
        text += report.result;
    // Only the last line of the error output fits the tile. Trimming first matters, since a final
    // newline would otherwise make that line empty: with exit code 3 and the output "starting\nno
    // paper\n" the text ends in "exit 3: no paper".
    const QString lastLine = report.stderrTail.trimmed().section(QLatin1Char('\n'), -1);
    if (!lastLine.isEmpty())
        text += QStringLiteral(": ") + lastLine;
    if (!report.recordError.isEmpty())
        text += QStringLiteral(" (not recorded: %1)").arg(report.recordError);
    showHook(text, true);
}

void PortTile::showHook(const QString& text, bool failed) {
    // A failed hook (a label not printed, an MES not told) stands out: bold, black on amber, as the
    // view's banner.
    QFont font = hook_->font();
    font.setBold(failed);
    hook_->setFont(font);
    // This flag also serves as the stored state that hookFailed reads, so it must not be switched
    // on for any other reason.
    hook_->setAutoFillBackground(failed);
    hook_->setMargin(failed ? 2 : 0);
    if (failed) {
        QPalette palette = hook_->palette();
        palette.setColor(QPalette::Window, lookColour(TileLook::Remove));
        palette.setColor(QPalette::WindowText, lookTextColour(TileLook::Remove));
        hook_->setPalette(palette);
    } else {
        // An empty palette removes the hook line's own colours, and it takes those of the tile
        // again. Without this the amber would survive into the next unit.
        hook_->setPalette(QPalette());
    }
    hook_->setFullText(text);
}

bool PortTile::hookFailed() const {
    return hook_->autoFillBackground();
}

// The Unreachable look is shared with the wait for the pool, and the words tell the two apart. A
// Stopped state leaves this look in place, so the reason outlives the batch.
void PortTile::ledgerUnreachable(const QString& reason) {
    showFailure(reason, QStringLiteral("Check the log's disk and folder; nothing is written until the log "
                                       "can be."));
    setLook(TileLook::Unreachable, QStringLiteral("Log unreachable"));
}

// Changes only tiles that are still waiting, so it can be called for every port and in either
// order with portUnavailable.
void PortTile::batchNotStarted() {
    // A port that cannot be used says so already; the others did not start either.
    if (look_ == TileLook::Waiting)
        setLook(TileLook::Stopped, QStringLiteral("Not started"));
}

// No unit was involved, so the failed count stays as it is even though the look is Failed. That
// look also protects the message from batchNotStarted and from a later Stopped state.
void PortTile::portUnavailable(const QString& reason) {
    showFailure(reason, QStringLiteral("Free the port or pick another one, then start again."));
    setLook(TileLook::Failed, QStringLiteral("Port cannot be used"));
}

// This and the getters below read the labels back; the tile keeps no second copy of these texts
// that could drift from what is shown.
QString PortTile::stateText() const {
    return state_->fullText();
}
QString PortTile::nodeIdText() const {
    return nodeId_->text();
}
QString PortTile::failureText() const {
    return failure_->fullText();
}
QString PortTile::nextStepText() const {
    return nextStep_->fullText();
}
QString PortTile::hookText() const {
    return hook_->fullText();
}

// The base class handles the event first, then the NODE ID is fitted to the new size.
void PortTile::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    fitNodeId();
}

// The NODE ID as large as the tile allows: twelve characters across its width, at most a third of its
// height.
void PortTile::fitNodeId() {
    const QMargins margins = layout()->contentsMargins();
    // The extra 4 pixels are slack, so that the text does not touch the edges of its room.
    const int room = width() - margins.left() - margins.right() - 4;
    QFont font = nodeId_->font();
    // The search starts at a fifth of the tile's height, held between 12 and 200 pixels, and steps
    // down until twelve characters fit. In a tile 300 wide and 200 high the room is 276 and the
    // start is 40; with characters 0.6 of the pixel size wide, 40 needs 288 and 39 needs 280.8, so
    // 38 with 273.6 is taken. If nothing fits, the last size tried, 9, is used.
    int size = std::clamp(height() / 5, 12, 200);
    for (; size > 8; --size) {
        font.setPixelSize(size);
        if (QFontMetrics(font).horizontalAdvance(QStringLiteral("DDDDDDDDDDDD")) <= room)
            break;
    }
    // Setting a font asks for a new layout and a repaint, so it is done only when the size has
    // really changed.
    if (font.pixelSize() != nodeId_->font().pixelSize())
        nodeId_->setFont(font);
}

} // namespace quorvix::app
