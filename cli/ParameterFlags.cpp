/*
 * Turns the text of the parameter flags into module settings. applyParameterFlags starts from a
 * base or from defaults, sends the text of each flag that was given through its parser and stores
 * the result in the matching field, stopping at the first fault. Four of the flags choose from a
 * list and share one parser, driven by a table of labels, aliases and hints; the other three have
 * parsers of their own. The option names have to agree between the tables here and the options
 * registered with the parser.
 */
#include "cli/ParameterFlags.h"
#include "protocol/NodeIdText.h"

#include "protocol/ParameterBlock.h"

#include "protocol/WriteInputs.h"

#include <QRegularExpression>

namespace quorvix::cli {

namespace {

// T cannot be deduced from the arguments, so callers name it. error may be null when the caller
// does not want the reason.
template <typename T> std::optional<T> refuse(QString* error, const QString& why) {
    if (error)
        *error = why;
    return std::nullopt;
}

// What parseListFlag needs to know of one list. The position in labels is the value stored in the
// settings, and aliases runs parallel to it.
struct ListFlagInfo {
    const char* option;
    const QStringList& (*labels)();
    // Other words for the items, by index (lower case).
    QStringList aliases;
    const char* hint;
};

// The tables are function-local statics, built on the first call and kept until the program ends,
// so the returned reference stays valid.
const ListFlagInfo& info(ListFlag flag) {
    static const ListFlagInfo airRate{"air-rate",
                                      core::airRateLabels,
                                      {"1200", "2400", "4800", "9600", "19200"},
                                      "the rate (9600), its label (9600bps) or its index"};
    // The eight empty aliases hold the places of levels 1 to 8, so that max sits at index 9.
    static const ListFlagInfo power{"power",
                                    core::powerLabels,
                                    {"min", "", "", "", "", "", "", "", "", "max"},
                                    "the level 0 to 9, min, max or its label (9 (MAX))"};
    static const ListFlagInfo uartRate{"uart-rate",
                                       core::uartRateLabels,
                                       {"1200", "2400", "4800", "9600", "19200", "38400", "57600", "115200"},
                                       "the rate (115200), its label (115200bps) or its index"};
    static const ListFlagInfo parity{"parity",
                                     core::parityLabels,
                                     {"none", "odd", "even"},
                                     "none, odd, even, the label (Even Parity) or the index"};
    switch (flag) {
    case ListFlag::AirRate:
        return airRate;
    case ListFlag::Power:
        return power;
    case ListFlag::UartRate:
        return uartRate;
    // Leaves the switch for the return below it, so that the function has a value on every path;
    // without a default case, compilers can still warn of an enumerator that is not handled.
    case ListFlag::Parity:
        break;
    }
    return parity;
}

const ListFlag kListFlags[] = {ListFlag::AirRate, ListFlag::Power, ListFlag::UartRate, ListFlag::Parity};

// Gives a pointer to the int field a list flag sets, so that one loop can store the four of them.
int core::ModuleParameters::*member(ListFlag flag) {
    switch (flag) {
    case ListFlag::AirRate:
        return &core::ModuleParameters::airRate;
    case ListFlag::Power:
        return &core::ModuleParameters::power;
    case ListFlag::UartRate:
        return &core::ModuleParameters::uartRate;
    case ListFlag::Parity:
        break;
    }
    return &core::ModuleParameters::parity;
}

// These names must match those in addParameterOptions: QCommandLineParser::isSet answers false,
// with a warning, for a name it does not know.
const char* const kParameterOptions[] = {"freq-mhz", "air-rate", "power",  "uart-rate",
                                         "parity",   "net-id",   "node-id"};

} // namespace

std::optional<std::int32_t> parseFreqMHz(const QString& text, QString* error) {
    // At most three whole digits, so toInt cannot overflow. "434." passes with no decimals; a
    // sign, a comma or an exponent does not.
    static const QRegularExpression form(QStringLiteral("^([0-9]{1,3})(?:\\.([0-9]*))?$"));
    const QRegularExpressionMatch match = form.match(text);
    if (!match.hasMatch())
        return refuse<std::int32_t>(
            error, QStringLiteral("--freq-mhz \"%1\" is not a frequency in MHz such as 434.1").arg(text));
    const QString decimals = match.captured(2);
    // More digits are refused, not rounded, even when they are zeros: 434.1000 fails.
    if (decimals.size() > 3)
        return refuse<std::int32_t>(
            error, QStringLiteral("--freq-mhz \"%1\" has more than three decimals: the module is set in "
                                  "whole kHz")
                       .arg(text));
    // Works on digits instead of a double, so nothing is rounded. For 433.92 the decimals "92"
    // become "92000", cut to "920": 433 * 1000 + 920 = 433920.
    const std::int32_t kHz =
        match.captured(1).toInt() * 1000 + (decimals + QStringLiteral("000")).left(3).toInt();
    if (kHz < protocol::kMinFreqKHz || kHz > protocol::kMaxFreqKHz)
        return refuse<std::int32_t>(error, QStringLiteral("--freq-mhz %1 lies outside %2")
                                               .arg(text, QLatin1String(protocol::kFreqRangeText)));
    return kHz;
}

std::optional<std::uint32_t> parseNetId(const QString& text, QString* error) {
    // Five digits always fit toUInt; 99999 passes the pattern and is stopped by the limit.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,5}$"));
    if (!digits.match(text).hasMatch() || text.toUInt() > protocol::kMaxNetId)
        return refuse<std::uint32_t>(
            error,
            QStringLiteral("--net-id \"%1\" is not a NET ID: give a whole number from 0 to 65535").arg(text));
    return text.toUInt();
}

std::optional<std::uint64_t> parseNodeId(const QString& text, QString* error) {
    return protocol::nodeIdFromTypedText(text, QStringLiteral("--node-id"), error);
}

// Tries the text as an index first, then against each label and alias without regard to case.
std::optional<int> parseListFlag(ListFlag flag, const QString& text, QString* error) {
    const ListFlagInfo& list = info(flag);
    const QStringList& labels = list.labels();
    const QString wanted = text.trimmed();
    // With at most two digits, an index cannot be mistaken for a rate such as 1200. A number past
    // the end of the list goes on to the labels.
    static const QRegularExpression index(QStringLiteral("^[0-9]{1,2}$"));
    if (index.match(wanted).hasMatch() && wanted.toInt() < labels.size())
        return wanted.toInt();
    for (int i = 0; i < labels.size(); ++i) {
        // The empty-alias check keeps `--power ""` from matching the blank alias of level 1.
        // QStringList::value gives an empty string past the end, so a shorter alias list does no
        // harm.
        if (wanted.compare(labels.at(i), Qt::CaseInsensitive) == 0 ||
            (!list.aliases.value(i).isEmpty() &&
             wanted.compare(list.aliases.value(i), Qt::CaseInsensitive) == 0))
            return i;
    }
    return refuse<int>(error, QStringLiteral("--%1 \"%2\" is not in the list %3: give %4 (0 to %5)")
                                  .arg(QLatin1String(list.option), text, labels.join(QStringLiteral(", ")),
                                       QLatin1String(list.hint))
                                  .arg(labels.size() - 1));
}

// Registers names and help only; the limits named in the help are enforced by the parse functions.
void addParameterOptions(QCommandLineParser& parser) {
    parser.addOptions({
        {QStringLiteral("freq-mhz"), QStringLiteral("RF frequency in MHz, 135 to 650, up to 3 decimals."),
         QStringLiteral("mhz")},
        {QStringLiteral("air-rate"),
         QStringLiteral("RF air rate: 1200, 2400, 4800, 9600 or 19200 (or label, or index 0-4)."),
         QStringLiteral("rate")},
        {QStringLiteral("power"), QStringLiteral("RF output power: 0 (min) to 9 (max)."),
         QStringLiteral("level")},
        {QStringLiteral("uart-rate"),
         QStringLiteral("The module's serial rate: 1200 to 115200 (or label, or index 0-7)."),
         QStringLiteral("rate")},
        {QStringLiteral("parity"),
         QStringLiteral("The module's serial parity: none, odd or even (or index)."),
         QStringLiteral("parity")},
        {QStringLiteral("net-id"), QStringLiteral("NET ID, 0 to 65535."), QStringLiteral("n")},
        {QStringLiteral("node-id"),
         QStringLiteral("NODE ID in hexadecimal, as the window shows it (12345 is 0x12345): 1 to 12 digits "
                        "0-9, A-F, with or without 0x, from 1 to FFFFFFFFFFFE."),
         QStringLiteral("hex")},
    });
}

// Asks whether a flag was given, not what it holds, so `--power ""` counts and is refused later.
bool anyParameterFlag(const QCommandLineParser& parser) {
    for (const char* option : kParameterOptions) {
        if (parser.isSet(QLatin1String(option)))
            return true;
    }
    return false;
}

std::optional<core::ModuleParameters> applyParameterFlags(const QCommandLineParser& parser,
                                                          const std::optional<core::ModuleParameters>& base,
                                                          QString* error) {
    // Collects the missing flags so that one message names them together.
    if (!base) {
        QStringList missing;
        for (const char* option : kParameterOptions) {
            if (!parser.isSet(QLatin1String(option)))
                missing << QStringLiteral("--") + QLatin1String(option);
        }
        if (!missing.isEmpty())
            return refuse<core::ModuleParameters>(
                error, QStringLiteral("without --profile all seven parameter flags are needed; missing: %1")
                           .arg(missing.join(QStringLiteral(", "))));
    }
    // Works on a copy. Without a base the defaults do not survive, as the check above made sure
    // that the seven flags are there.
    core::ModuleParameters s = base.value_or(core::ModuleParameters{});
    // A flag given twice counts with its last value. Call it only for a flag that is set, since
    // constLast needs a non-empty list.
    const auto value = [&](const char* option) { return parser.values(QLatin1String(option)).constLast(); };
    if (parser.isSet(QStringLiteral("freq-mhz"))) {
        const auto kHz = parseFreqMHz(value("freq-mhz"), error);
        if (!kHz)
            return std::nullopt;
        s.freqKHz = *kHz;
    }
    for (const ListFlag flag : kListFlags) {
        const QLatin1String option(info(flag).option);
        if (!parser.isSet(option))
            continue;
        const auto index = parseListFlag(flag, parser.values(option).constLast(), error);
        if (!index)
            return std::nullopt;
        // The call binds before .*, so this writes the field that member returns.
        s.*member(flag) = *index;
    }
    if (parser.isSet(QStringLiteral("net-id"))) {
        const auto netId = parseNetId(value("net-id"), error);
        if (!netId)
            return std::nullopt;
        s.netId = *netId;
    }
    if (parser.isSet(QStringLiteral("node-id"))) {
        const auto nodeId = parseNodeId(value("node-id"), error);
        if (!nodeId)
            return std::nullopt;
        s.nodeId = *nodeId;
    }
    return s;
}

} // namespace quorvix::cli
