/*
 * Builds one row per serial port and prints the rows as JSON or as a text table. The rows pass
 * through two stages: listedPorts makes them from the system's facts and adds the extra paths,
 * then completePorts fills in the link names and the access result. Both output forms take their
 * wording of that result from accessText, so they agree. The stages get the links directory and
 * the diagnosis as arguments, and run supplies the real ones.
 */
#include "cli/PortListing.h"
#include "cli/Verb.h"

#include "serial/SysfsPorts.h"

#include <QFileInfo>
#include <QJsonArray>

namespace quorvix::cli {

namespace {

// Pads with zeros to four lowercase hex digits: 1027 (0x403) gives "0403".
QString hex4(quint16 value) {
    return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0'));
}

int run(VerbContext& context, const QStringList& arguments) {
    VerbParser verb(
        context, "ports",
        QStringLiteral("Lists the serial ports: path, /dev/serial names, description, maker, USB "
                       "serial number and VID:PID, and whether you can open each now. Opens none "
                       "of them: who holds a port comes from its lock file, file locks and the "
                       "processes that have it open, whether you may open it from its owner, group "
                       "and mode."));
    verb.addJsonOption();
    const QCommandLineOption extraOption(
        QStringLiteral("extra-port"),
        QStringLiteral("Also list <path>, a port the system does not list, such as a pseudo-terminal; repeat "
                       "for more."),
        QStringLiteral("path"));
    verb.parser().addOption(extraOption);
    // A status here means --help or bad usage, so the verb ends before it looks at the system.
    if (const auto status = verb.parse(arguments))
        return *status;
    if (!verb.parser().positionalArguments().isEmpty())
        return verb.usageError(QStringLiteral("unexpected argument \"%1\"")
                                   .arg(verb.parser().positionalArguments().constFirst()));

    // One look at /proc serves every row.
    const serial::DeviceHolders holders = serial::DeviceHolders::scan();
    // The lambda holds holders by reference, which is sound because completePorts calls it only
    // while this statement runs.
    const QList<PortListing> rows =
        completePorts(listedPorts(serial::sysfsPortFacts(), verb.parser().values(extraOption)),
                      QStringLiteral("/dev/serial"),
                      [&holders](const QString& path) { return serial::inspectPort(path, holders); });
    if (verb.json()) {
        QJsonArray ports;
        for (const PortListing& row : rows)
            ports.append(row.toJson());
        printJson(context, 0, {{QStringLiteral("ports"), ports}});
    } else {
        context.out << portsTable(rows);
        context.out.flush();
        // An empty list is no failure: the note goes to stderr, stdout stays empty and the status
        // is still 0. With --json the same case shows as an empty "ports" array.
        if (rows.isEmpty())
            say(context, QStringLiteral("the system lists no serial ports"));
    }
    // A port that is busy or denied is a finding, not a failure, so it leaves the status at 0.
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
    // The program and the pid are each optional. With only pid 812 known the text is "busy (held
    // by pid 812)"; with neither it is plain "busy".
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
    // Reached for Other, and falls back to fixed words so that the text is not empty when there is
    // no detail.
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
    // The holder keys are left out when unknown, while the keys above are present in each object,
    // if need be with an empty string or array.
    if (access.holderPid)
        json.insert(QStringLiteral("holder_pid"), *access.holderPid);
    if (!access.holderProgram.isEmpty())
        json.insert(QStringLiteral("holder_program"), access.holderProgram);
    return json;
}

PortListing portFacts(const serial::PortFacts& port) {
    PortListing row;
    row.name = port.name;
    row.path = port.systemLocation;
    row.description = port.description;
    row.manufacturer = port.manufacturer;
    row.serialNumber = port.serialNumber;
    // Needs both halves; with one of them missing vidPid stays empty and the table leaves its line
    // out.
    if (port.vendorId && port.productId)
        row.vidPid = hex4(*port.vendorId) + QLatin1Char(':') + hex4(*port.productId);
    return row;
}

QList<PortListing> listedPorts(const QList<serial::PortFacts>& systemPorts, const QStringList& extraPorts) {
    QList<PortListing> rows;
    // The resolved device of each row so far, against which the extra ports are compared.
    QStringList devices;
    const auto deviceOf = [](const QString& path) {
        // Resolves links, so a by-id name and the "/dev/ttyUSB0" it leads to compare equal.
        // canonicalFilePath is empty for a path that does not exist; the path itself then stands
        // in, so two different missing paths do not count as one.
        const QString canonical = QFileInfo(path).canonicalFilePath();
        return canonical.isEmpty() ? path : canonical;
    };
    for (const serial::PortFacts& port : systemPorts) {
        rows.append(portFacts(port));
        devices << deviceOf(port.systemLocation);
    }
    for (const QString& path : extraPorts) {
        if (path.isEmpty() || devices.contains(deviceOf(path)))
            continue;
        PortListing row;
        row.name = path;
        row.path = path;
        rows.append(row);
        // Recorded as well, so that the same extra port given twice, or once by a link, makes one
        // row.
        devices << deviceOf(path);
    }
    return rows;
}

QList<PortListing> completePorts(QList<PortListing> rows, const QString& linksRoot,
                                 const Diagnose& diagnose) {
    for (PortListing& row : rows) {
        // byIdNames serves both directories, since each is searched for names that lead to
        // row.path.
        row.byId = serial::byIdNames(row.path, linksRoot + QStringLiteral("/by-id"));
        row.byPath = serial::byIdNames(row.path, linksRoot + QStringLiteral("/by-path"));
        row.access = diagnose(row.path);
    }
    return rows;
}

QString portsTable(const QList<PortListing>& rows) {
    QString text;
    for (const PortListing& row : rows) {
        text += row.path + QLatin1Char('\n');
        // Skips empty values, so unknown facts take no line. The longest label, "serial number",
        // has 13 characters and fits the 14 of the column, which keeps the values aligned.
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
    return {"ports", "[--extra-port PATH]... [--json]",
            "List the serial ports and whether you can open them now, without opening any.", run};
}

} // namespace quorvix::cli
