/*
 * Builds the header, the banner and the empty tile grid in the constructor; later calls change
 * texts, visibility and tiles within that frame. buildTiles() replaces the tiles for a new list of
 * ports, showPlan() rewrites the header lines from a plan and optional pool figures, and
 * showBanner() sets or hides the banner. The page keeps no copy of the plan or the figures, so its
 * owner has to call showPlan() again whenever a number in the header changes.
 */
#include "app/production/RunPage.h"

#include "app/production/PortTile.h"
#include "app/widgets/ElidedLabel.h"
#include "production/NameText.h"
#include "protocol/WriteInputs.h"

#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvix::app {

using namespace quorvix::production;

RunPage::RunPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("RunPage"));
    auto* header = new QFrame;
    header->setObjectName(QStringLiteral("Header"));
    header->setFrameShape(QFrame::StyledPanel);
    profileLine_ = new ElidedLabel(Qt::ElideRight);
    profileLine_->setObjectName(QStringLiteral("ProfileLine"));
    QFont bold = profileLine_->font();
    bold.setBold(true);
    profileLine_->setFont(bold);
    rangeLine_ = new ElidedLabel(Qt::ElideRight);
    rangeLine_->setObjectName(QStringLiteral("RangeLine"));
    rangeLine_->setFont(bold);
    // Elided in the middle, a long path keeps both its start and its file name in view.
    logLine_ = new ElidedLabel(Qt::ElideMiddle);
    logLine_->setObjectName(QStringLiteral("LogLine"));
    peopleLine_ = new ElidedLabel(Qt::ElideRight);
    peopleLine_->setObjectName(QStringLiteral("PeopleLine"));
    auto* headerGrid = new QGridLayout(header);
    headerGrid->setContentsMargins(8, 4, 8, 4);
    headerGrid->setVerticalSpacing(2);
    headerGrid->addWidget(profileLine_, 0, 0);
    headerGrid->addWidget(rangeLine_, 0, 1);
    headerGrid->addWidget(logLine_, 1, 0);
    headerGrid->addWidget(peopleLine_, 1, 1);
    // Spans both columns in a row of its own and stays hidden until showPlan() is given pool
    // figures.
    poolLine_ = new ElidedLabel(Qt::ElideRight);
    poolLine_->setObjectName(QStringLiteral("PoolLine"));
    poolLine_->hide();
    headerGrid->addWidget(poolLine_, 2, 0, 1, 2);
    // The range and the people take the room their texts need; the profile and the log the rest.
    rangeLine_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    peopleLine_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    headerGrid->setColumnStretch(0, 1);
    headerGrid->setColumnStretch(1, 0);

    banner_ = new ElidedLabel(Qt::ElideRight);
    banner_->setObjectName(QStringLiteral("Banner"));
    // Without this a child widget leaves its background to its parent, and the Window colour set
    // below would not be painted.
    banner_->setAutoFillBackground(true);
    QPalette amber = banner_->palette();
    amber.setColor(QPalette::Window, lookColour(TileLook::Remove));
    // The text colour is fixed together with the background, so a dark theme's light text cannot
    // end up on the amber.
    amber.setColor(QPalette::WindowText, Qt::black);
    banner_->setPalette(amber);
    banner_->setMargin(4);
    banner_->hide();

    tileArea_ = new QWidget;
    tileArea_->setObjectName(QStringLiteral("Tiles"));
    tileGrid_ = new QGridLayout(tileArea_);
    tileGrid_->setContentsMargins(0, 0, 0, 0);
    tileGrid_->setSpacing(6);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(header);
    layout->addWidget(banner_);
    // The tiles hold the only stretch, so the height the hidden banner gives up goes to them.
    layout->addWidget(tileArea_, 1);
}

// Returns at least 1, even for no tiles, because buildTiles() divides by the result. Four tiles
// make 2 by 2 rather than a row of three and one left over; 5 or 6 take three columns and 7 or
// more take four, so 8 tiles fill two rows.
int RunPage::columnsFor(int tiles) {
    if (tiles <= 3)
        return std::max(tiles, 1);
    if (tiles == 4)
        return 2;
    if (tiles <= 6)
        return 3;
    return 4;
}

void RunPage::buildTiles(const std::vector<BatchPort>& ports) {
    // The tiles are deleted at once, not later, so pointers taken earlier from tiles() are
    // dangling afterwards, and this must not run from within a signal of one of the tiles.
    for (PortTile* tile : std::as_const(tiles_))
        delete tile;
    tiles_.clear();
    const int columns = columnsFor(static_cast<int>(ports.size()));
    // Rounds up: 5 ports in 3 columns give (5 + 3 - 1) / 3 = 2 rows.
    const int rows = (static_cast<int>(ports.size()) + columns - 1) / columns;
    // A grid layout remembers stretches after its widgets are gone. Going from 8 ports to 2 would
    // otherwise leave two empty columns taking half the width, so unused columns and rows are set
    // back to 0.
    for (int c = 0; c < 4; ++c)
        tileGrid_->setColumnStretch(c, c < columns ? 1 : 0);
    for (int r = 0; r < 4; ++r)
        tileGrid_->setRowStretch(r, r < rows ? 1 : 0);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        auto* tile = new PortTile(ports[i], tileArea_);
        // Fills row by row: with 3 columns, index 4 lands in row 1, column 1.
        tileGrid_->addWidget(tile, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
        tiles_ << tile;
    }
    // Tab goes through the tiles in reading order, after the header and before the footer's buttons.
    QWidget* previous = nullptr;
    for (PortTile* tile : std::as_const(tiles_)) {
        if (previous)
            setTabOrder(previous, tile);
        previous = tile;
    }
}

void RunPage::showBanner(const QString& text) {
    banner_->setFullText(text);
    banner_->setVisible(!text.isEmpty());
}

void RunPage::showPlan(const BatchPlan& plan, std::optional<std::uint64_t> idsLeft, const PoolFigures* pool) {
    // The six values every module gets, each with a word that says which it is.
    static const char* const kShortLabels[] = {"", "air ", "power ", "UART ", "", "NET ID "};
    // The labels are matched to core::kFieldNames by index, so both need the same order. The loop
    // ends after six, which leaves out the NODE ID that differs from module to module.
    QStringList values;
    for (std::size_t i = 0; i < std::size(kShortLabels); ++i)
        values << QLatin1String(kShortLabels[i]) +
                      core::displayText(plan.profile.params, QLatin1String(core::kFieldNames[i]));
    const QString name =
        plan.profile.name.isEmpty() ? QFileInfo(plan.profilePath).completeBaseName() : plan.profile.name;
    // Both texts go in with one arg() call, so a "%2" inside a profile's name is not taken for a
    // placeholder.
    profileLine_->setFullText(QStringLiteral("%1: %2").arg(name, values.join(QStringLiteral(" · "))));
    // An empty idsLeft and a zero differ: the first reads "not started", the second "0 left".
    const QString left = !idsLeft ? QStringLiteral("not started") : QStringLiteral("%1 left").arg(*idsLeft);
    if (pool && !pool->opened)
        // The pool's range and what is left of it are known once it is open.
        rangeLine_->setFullText(idsLeft ? QStringLiteral("NODE IDs from the pool")
                                        : QStringLiteral("NODE IDs from the pool · not started"));
    else
        rangeLine_->setFullText(
            QStringLiteral("NODE IDs %1 to %2 · %3")
                .arg(protocol::nodeIdText(plan.first), protocol::nodeIdText(plan.last), left));
    poolLine_->setVisible(pool != nullptr);
    if (pool) {
        QStringList parts{pool->range.isEmpty()
                              ? QStringLiteral("Pool %1").arg(pool->where)
                              : QStringLiteral("Pool %1, range %2").arg(pool->where, nameText(pool->range))};
        // Before the open, the figures still have their defaults, so the line is limited to the
        // lease asked for, as in "lease of 50"; once open, it can read "lease 12 of 50 left".
        if (pool->opened) {
            parts << QStringLiteral("%1 IDs left in the pool").arg(pool->idsLeft);
            if (pool->lease > 0)
                parts << QStringLiteral("lease %1 of %2 left").arg(pool->leaseLeft).arg(pool->lease);
            parts << (pool->reachable ? QStringLiteral("server reachable")
                                      : QStringLiteral("server unreachable: %1").arg(pool->why));
        } else if (pool->lease > 0) {
            parts << QStringLiteral("lease of %1").arg(pool->lease);
        }
        poolLine_->setFullText(parts.join(QStringLiteral(" · ")));
    }
    logLine_->setFullText(QStringLiteral("Log %1").arg(QDir::toNativeSeparators(plan.logPath)));
    peopleLine_->setFullText(
        QStringLiteral("Operator %1 · Station %2")
            .arg(plan.operatorName.isEmpty() ? QStringLiteral("-") : nameText(plan.operatorName),
                 plan.station.isEmpty() ? QStringLiteral("-") : nameText(plan.station)));
}

} // namespace quorvix::app
