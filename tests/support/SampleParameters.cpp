/*
 * Supplies two fixed parameter sets, the command-line form of the first and a writer that puts a
 * set into a JSON profile. The flags are written out by hand, not derived from sampleParameters(),
 * so a change to one needs the same change in the other.
 */
#include "tests/support/SampleParameters.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace quorvix::testsupport {

core::ModuleParameters sampleParameters() {
    core::ModuleParameters parameters;
    // In kHz, so 434100 is the 434.1 given to --freq-mhz.
    parameters.freqKHz = 434100;
    parameters.airRate = 4;
    parameters.power = 9;
    parameters.uartRate = 7;
    parameters.parity = 2;
    parameters.netId = 321;
    parameters.nodeId = 0xABC;
    return parameters;
}

core::ModuleParameters workedExampleParameters() {
    core::ModuleParameters parameters;
    parameters.freqKHz = 470000;
    parameters.airRate = 3;
    parameters.power = 9;
    parameters.uartRate = 3;
    parameters.parity = 0;
    parameters.netId = 12345;
    parameters.nodeId = 0x123456789012ULL;
    return parameters;
}

const QStringList& sampleParameterFlags() {
    static const QStringList flags{"--freq-mhz", "434.1",       "--air-rate", "19200",    "--power",
                                   "max",        "--uart-rate", "115200",     "--parity", "even",
                                   "--net-id",   "321",         "--node-id",  "abc"};
    return flags;
}

QString writeSampleProfile(const QTemporaryDir& dir, const QString& name,
                           const core::ModuleParameters& parameters) {
    // The file name is fixed and name goes only into the JSON, so a second call with the same dir
    // replaces the first profile.
    const QString path = dir.filePath(QStringLiteral("profile.json"));
    const QByteArray bytes = QJsonDocument(QJsonObject{{"format", "quorvix-profile"},
                                                       {"version", 1},
                                                       {"name", name},
                                                       {"params", core::toJson(parameters)}})
                                 .toJson();
    QFile file(path);
    // QFile buffers what it writes, so a full disk may show only at flush().
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
        !file.flush())
        return {};
    return path;
}

} // namespace quorvix::testsupport
