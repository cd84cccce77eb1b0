#include "cli/PortListing.h"
#include "cli/Verb.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

namespace quorvix::cli {

namespace {

// The names in folder whose links lead to path.
QStringList linksTo(const QString& folder, const QString& path) {
    QStringList names;
    const QString target = QFileInfo(path).canonicalFilePath();
    if (target.isEmpty())
        return names;
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (entry.isSymLink() && entry.canonicalFilePath() == target)
            names << entry.absoluteFilePath();
    }
    return names;
}

QString hex4(quint16 value) {
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

int run(VerbContext& context, const QStringList& arguments) {
    VerbParser verb(context, "ports",
                    QStringLiteral("Lists the serial ports: path, /dev/serial names, description, maker, USB "
                                   "serial number and VID:PID, and whether you can open each now."));
    verb.addJsonOption();
    if (const auto status = verb.parse(arguments))
        return *status;
    if (!verb.parser().positionalArguments().isEmpty())
        return verb.usageError(QStringLiteral("unexpected argument \"%1\"")
                                   .arg(verb.parser().positionalArguments().constFirst()));

    QList<PortListing> rows;
    for (const QSerialPortInfo& port : QSerialPortInfo::availablePorts())
        rows.append(portFacts(port));
    rows = completePorts(rows, QStringLiteral("/dev/serial"), serial::diagnosePort);
    if (verb.json()) {
        QJsonArray ports;
        for (const PortListing& row : rows)
            ports.append(row.toJson());
        printJson(context, 0, {{QStringLiteral("ports"), ports}});
    } else {
        context.out << portsTable(rows);
        context.out.flush();
        if (rows.isEmpty())
            context.err << kProgramName << ": the system lists no serial ports\n";
    }
    return 0;
}

} // namespace

QString PortListing::accessText() const {
    switch (access.problem) {
    case serial::PortProblem::None:
        return QStringLiteral("ok");
    case serial::PortProblem::Missing:
        return QStringLiteral("missing");
    case serial::PortProblem::PermissionDenied:
        return QStringLiteral("permission denied");
    case serial::PortProblem::Busy: {
        QStringList holder;
        if (!access.holderProgram.isEmpty())
            holder << access.holderProgram;
        if (access.holderPid)
            holder << QStringLiteral("pid %1").arg(*access.holderPid);
        return holder.isEmpty() ? QStringLiteral("busy")
                                : QStringLiteral("busy (held by %1)").arg(holder.join(QStringLiteral(", ")));
    }
    case serial::PortProblem::Other:
        break;
    }
    return access.detail.isEmpty() ? QStringLiteral("cannot open") : access.detail;
}

QJsonObject PortListing::toJson() const {
    QJsonObject json{{QStringLiteral("name"), name},
                     {QStringLiteral("path"), path},
                     {QStringLiteral("by_id"), QJsonArray::fromStringList(byId)},
                     {QStringLiteral("by_path"), QJsonArray::fromStringList(byPath)},
                     {QStringLiteral("description"), description},
                     {QStringLiteral("manufacturer"), manufacturer},
                     {QStringLiteral("serial_number"), serialNumber},
                     {QStringLiteral("vid_pid"), vidPid},
                     {QStringLiteral("access"), accessText()}};
    if (access.holderPid)
        json.insert(QStringLiteral("holder_pid"), *access.holderPid);
    if (!access.holderProgram.isEmpty())
        json.insert(QStringLiteral("holder_program"), access.holderProgram);
    return json;
}

PortListing portFacts(const QSerialPortInfo& port) {
    PortListing row;
    row.name = port.portName();
    row.path = port.systemLocation();
    row.description = port.description();
    row.manufacturer = port.manufacturer();
    row.serialNumber = port.serialNumber();
    if (port.hasVendorIdentifier() && port.hasProductIdentifier())
        row.vidPid = hex4(port.vendorIdentifier()) + QLatin1Char(':') + hex4(port.productIdentifier());
    return row;
}

QList<PortListing> completePorts(QList<PortListing> rows, const QString& linksRoot,
                                 const Diagnose& diagnose) {
    for (PortListing& row : rows) {
        row.byId = linksTo(linksRoot + QStringLiteral("/by-id"), row.path);
        row.byPath = linksTo(linksRoot + QStringLiteral("/by-path"), row.path);
        row.access = diagnose(row.path);
    }
    return rows;
}

QString portsTable(const QList<PortListing>& rows) {
    QString text;
    for (const PortListing& row : rows) {
        text += row.path + QLatin1Char('\n');
        const auto line = [&](const char* label, const QString& value) {
            if (!value.isEmpty())
                text += QStringLiteral("  %1 %2\n").arg(QString::fromLatin1(label).leftJustified(14), value);
        };
        for (const QString& link : row.byId)
            line("by-id", link);
        for (const QString& link : row.byPath)
            line("by-path", link);
        line("description", row.description);
        line("manufacturer", row.manufacturer);
        line("serial number", row.serialNumber);
        line("VID:PID", row.vidPid);
        line("can open now", row.accessText());
    }
    return text;
}

Verb portsVerb() {
    return {"ports", "[--json]", "List the serial ports and whether you can open them now.", run};
}

} // namespace quorvix::cli
