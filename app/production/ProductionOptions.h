#pragma once

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

namespace quorvix::app {

// `quorvix --production …`: the production view instead of the main window. Texts are kept as given; the
// set-up page shows them and checks them when the batch starts, as it checks what the operator typed.
struct ProductionOptions {
    QString profilePath;    // --profile FILE (a JSON profile or a netsetup.ini)
    QStringList ports;      // -p / --port PORT: picked
    QStringList extraPorts; // --extra-port PATH: listed beside the system's ports, not picked
    QString nodeIdStart;    // --node-id-start HEX
    QString count;          // --count N
    QString nodeIdEnd;      // --node-id-end HEX
    QString logPath;        // --log FILE
    QString operatorName;   // --operator NAME
    QString station;        // --station NAME
    QString poolUrl;        // --pool URL (URL, @FILE or env:NAME): the NODE IDs come from the pool
    QString poolName;       // --pool-name NAME: the pool's range to use
    QString lease;          // --lease N
    QString onUnit;         // --on-unit CMD
    std::chrono::milliseconds onUnitTimeout{30'000}; // --on-unit-timeout S
    bool resume = false;    // --resume: continue after the log's highest NODE ID of the range
    bool start = false;     // --start: begin at once
    bool passSound = false; // --pass-sound: a sound on every pass, too
};

// Whether the arguments ask for the production view.
bool productionViewRequested(const QStringList& arguments);

// Reads the production view's options (arguments[0] is the program). Nothing, with why in *error, for
// an unknown option, a missing value or an unexpected argument.
std::optional<ProductionOptions> parseProductionOptions(const QStringList& arguments, QString* error);

// The options' summary for --help and the manual page's synopsis.
QString productionUsage();

} // namespace quorvix::app
