#pragma once

#include "production/BatchSession.h"

#include <QList>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

class QGridLayout;

namespace quorvix::app {

class ElidedLabel;
class PortTile;

// What the header shows of a pool.
struct PoolFigures {
    QString where;             // the server, without the password
    QString range;             // the pool's range (empty before the open: the pool's only one)
    int lease = 0;             // the lease asked for (0: none)
    bool opened = false;       // the pool was opened: the figures below are known
    std::uint64_t idsLeft = 0; // the range's IDs never handed out, as the server last said
    std::size_t leaseLeft = 0; // IDs of the lease this station still holds
    bool reachable = false;
    QString why; // why the server cannot be used, while it cannot
};

// The production view's run page: a header (the profile and its values, the range with the NODE IDs
// left, the log, operator and station), a banner for what the operator must look at, and one tile per
// port, laid out so that 1 to 8 tiles fill a 1024×600 window.
//
// Object names, for tests: Header, ProfileLine, RangeLine, LogLine, PeopleLine, PoolLine (with a pool
// only); Banner; Tiles.
class RunPage : public QWidget {
    Q_OBJECT
public:
    explicit RunPage(QWidget* parent = nullptr);

    // One tile per port, in reading order (the tiles of an earlier batch go).
    void buildTiles(const std::vector<production::BatchPort>& ports);
    QList<PortTile*> tiles() const { return tiles_; }
    // The header for plan; idsLeft nothing: the batch did not start. With a pool, its line shows too.
    void showPlan(const production::BatchPlan& plan, std::optional<std::uint64_t> idsLeft,
                  const PoolFigures* pool = nullptr);
    // The banner shows text, or hides when it is empty.
    void showBanner(const QString& text);

    // The grid's columns for n tiles.
    static int columnsFor(int tiles);

private:
    ElidedLabel* profileLine_ = nullptr;
    ElidedLabel* rangeLine_ = nullptr;
    ElidedLabel* logLine_ = nullptr;
    ElidedLabel* peopleLine_ = nullptr;
    ElidedLabel* poolLine_ = nullptr;
    ElidedLabel* banner_ = nullptr;
    QWidget* tileArea_ = nullptr;
    QGridLayout* tileGrid_ = nullptr;
    QList<PortTile*> tiles_;
};

} // namespace quorvix::app
