/*
 * Turns the bytes of a settings file into a Profile, from either a JSON object or the INI text the
 * window saves. The first significant character picks the form, the matching parser fills the
 * parameters, and core::validationError then judges the result whichever form it came from.
 * Failures travel as an empty optional with a reason in *error, and the entry points that take a
 * path put that path into the message. readProfile loads an INI through the settings reader, while
 * readBatchProfile parses and hashes one and the same read of the file.
 */
#include "production/Profile.h"

#include "protocol/NumberText.h"
#include "protocol/WriteInputs.h"
#include "settings/ProfileFile.h"
#include "settings/SettingsKeys.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

namespace quorvix::production {

namespace {

using settings::SettingsKey;

// Looks a key up; nothing when the key is missing.
using KeyLookup = std::function<std::optional<QByteArray>(const SettingsKey&)>;

// T has to be named at the call, since no argument lets it be deduced. A null error is allowed and
// only drops the reason.
template <typename T> std::optional<T> failWith(QString* error, const QString& why) {
    if (error)
        *error = why;
    return std::nullopt;
}

// The length is passed explicitly, so the name needs no terminating zero.
QString keyName(const SettingsKey& key) {
    return QString::fromLatin1(key.name.data(), static_cast<qsizetype>(key.name.size()));
}

// The frequency box's text as the window saved it: with a decimal point, or a decimal comma when the
// window ran in such a locale.
std::optional<std::int32_t> iniFrequency(const QString& text) {
    // The comma counts as the decimal separator only when the text holds no point: "433,5" is
    // checked with a comma, "433.5" and "1,433.5" with a point.
    const QChar separator = text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('.'))
                                ? QLatin1Char(',')
                                : QLatin1Char('.');
    return protocol::checkFrequency(text, separator).FreqKHz;
}

// sectionFound: whether the file holds the window's section at all, for the message when it holds none of
// the window's settings.
std::optional<Profile> parseIni(const KeyLookup& lookup, bool sectionFound, const QString& name,
                                QString* error) {
    using namespace settings;
    // Set by text() as a side effect when a key is really in the file. It has its final value only
    // after the last lookup, which is why it is tested at the end.
    bool anyParameter = false;
    const auto text = [&](const SettingsKey& key) {
        const std::optional<QByteArray> found = lookup(key);
        anyParameter = anyParameter || found.has_value();
        // A missing key is no error by itself: it takes the key's default and goes through the
        // same checks as a stored value.
        return QString::fromLatin1(found.value_or(key.valueWhenMissingBytes()));
    };
    Profile profile;
    profile.name = name;
    core::ModuleParameters& s = profile.parameters;

    const QString freq = text(kKeyFrqBox);
    const auto freqKHz = iniFrequency(freq);
    if (!freqKHz)
        return failWith<Profile>(error, QStringLiteral("FrqBox is \"%1\", not a frequency from %2")
                                            .arg(freq, QLatin1String(protocol::kFreqRangeText)));
    s.freqKHz = *freqKHz;

    struct ListKey {
        const SettingsKey& key;
        int core::ModuleParameters::*member;
        const QStringList& labels;
    };
    // Each row ties a key to the member it fills and to the labels whose count bounds the index,
    // so another list setting needs only another row here.
    const ListKey lists[] = {{kKeyRfRate, &core::ModuleParameters::airRate, core::airRateLabels()},
                             {kKeyPowAmp, &core::ModuleParameters::power, core::powerLabels()},
                             {kKeySeriesRate, &core::ModuleParameters::uartRate, core::uartRateLabels()},
                             {kKeySeriesParity, &core::ModuleParameters::parity, core::parityLabels()}};
    for (const ListKey& list : lists) {
        const QString value = text(list.key);
        const auto index = protocol::textToInt(value);
        // The emptiness test must come first, as the others dereference index. With n labels, 0 to
        // n - 1 pass; n is refused, and so is -1, which gets an extra hint in the message.
        if (!index || *index < 0 || *index >= list.labels.size())
            return failWith<Profile>(
                error, QStringLiteral("%1 is \"%2\", not an item index from 0 to %3%4")
                           .arg(keyName(list.key), value)
                           .arg(list.labels.size() - 1)
                           .arg(index && *index == -1 ? QStringLiteral(" (the window had nothing selected)")
                                                      : QString()));
        // What is stored is the position in the list, not the label's text, so the order of the
        // labels is part of the file's meaning.
        s.*list.member = *index;
    }

    const QString netId = text(kKeyNetID);
    const protocol::NetIdCheck net = protocol::checkNetId(netId);
    // The value is dereferenced below, so a result without one is refused even when no error is
    // flagged.
    if (net.error || !net.NetIdValue)
        return failWith<Profile>(error,
                                 QStringLiteral("NetID is \"%1\", not a NET ID from 0 to 65535").arg(netId));
    s.netId = static_cast<std::uint32_t>(*net.NetIdValue);

    const QString nodeId = text(kKeyNodeID);
    const protocol::NodeIdCheck node = protocol::checkNodeId(nodeId);
    if (node.error)
        return failWith<Profile>(
            error, QStringLiteral("NodeID is \"%1\", not a NODE ID from 000000000001 to FFFFFFFFFFFE (hex)")
                       .arg(nodeId));
    s.nodeId = node.NodeIdValue;

    // Because missing keys fall back to defaults, an unrelated text file could otherwise come out
    // as a profile made of defaults alone. One key found is enough to pass.
    if (!anyParameter) {
        QStringList parameterKeys;
        for (const SettingsKey& key : kSettingsKeys) {
            // This key is left out of the message because it is not looked up above, so its
            // presence alone does not make the file count as a profile.
            if (key.name != kKeySetupBox.name)
                parameterKeys << keyName(key);
        }
        const QString where =
            sectionFound
                ? QStringLiteral("its section %1 has none of the keys %2")
                      .arg(sectionTitle(), parameterKeys.join(QStringLiteral(", ")))
                : QStringLiteral("no section %1 was found, in GB2312 or in UTF-8").arg(sectionTitle());
        return failWith<Profile>(error, QStringLiteral("it is neither a JSON profile nor a netsetup.ini: it "
                                                       "holds none of the window's settings (%1)")
                                            .arg(where));
    }
    return profile;
}

// The bytes after a UTF-8 byte-order mark, which an editor may put before a JSON profile too.
QByteArray withoutByteOrderMark(const QByteArray& bytes) {
    return bytes.startsWith(settings::ProfileText::kByteOrderMark)
               ? bytes.sliced(settings::ProfileText::kByteOrderMark.size())
               : bytes;
}

// Checks the outer object strictly and leaves the contents of "params" to core::fromJson. Value
// ranges are not judged here; parseProfile does that for the result.
std::optional<Profile> parseJson(const QByteArray& bytes, QString* error) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(withoutByteOrderMark(bytes), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return failWith<Profile>(error, QStringLiteral("it is not valid JSON: %1 at byte %2")
                                            .arg(parseError.errorString())
                                            .arg(parseError.offset));
    if (!document.isObject())
        return failWith<Profile>(error, QStringLiteral("it is not a JSON object"));
    const QJsonObject json = document.object();
    for (auto it = json.begin(); it != json.end(); ++it) {
        static const QStringList known{QStringLiteral("format"), QStringLiteral("version"),
                                       QStringLiteral("name"), QStringLiteral("params")};
        // An unknown key is refused rather than skipped, so a misspelling such as "nmae" is
        // reported instead of silently losing the name.
        if (!known.contains(it.key()))
            return failWith<Profile>(error, QStringLiteral("unknown key \"%1\"").arg(it.key()));
    }
    if (json.value(QStringLiteral("format")) != QJsonValue(QLatin1String(kProfileFormat)))
        return failWith<Profile>(
            error, QStringLiteral("\"format\" must be \"%1\"").arg(QLatin1String(kProfileFormat)));
    const QJsonValue version = json.value(QStringLiteral("version"));
    // A missing or non-numeric version becomes -1 and fails. The cast to a whole number and back
    // exposes fractions: 1.5 becomes 1, which differs from 1.5.
    const double number = version.toDouble(-1);
    if (!version.isDouble() || number != static_cast<double>(static_cast<long long>(number)) || number < 1)
        return failWith<Profile>(error, QStringLiteral("\"version\" must be a whole number from 1"));
    // Versions from 1 up to kProfileVersion are all read by the same code below, so a change of
    // format has to keep the older ones readable or branch on number.
    if (number > kProfileVersion)
        return failWith<Profile>(error, QStringLiteral("it is a version %1 profile, written by a newer "
                                                       "Quorvix; this one reads version %2")
                                            .arg(static_cast<long long>(number))
                                            .arg(kProfileVersion));
    Profile profile;
    const QJsonValue name = json.value(QStringLiteral("name"));
    // The name may be absent, which leaves it empty, but a present null or number is an error.
    if (!name.isUndefined() && !name.isString())
        return failWith<Profile>(error, QStringLiteral("\"name\" must be a string"));
    profile.name = name.toString();
    const QJsonValue params = json.value(QStringLiteral("params"));
    if (!params.isObject())
        return failWith<Profile>(error, QStringLiteral("\"params\" must be an object of parameters"));
    QString why;
    const std::optional<core::ModuleParameters> parameters = core::fromJson(params.toObject(), &why);
    if (!parameters)
        return failWith<Profile>(error, QStringLiteral("in \"params\": %1").arg(why));
    profile.parameters = *parameters;
    return profile;
}

} // namespace

// Looks only at the first byte that is not blank, after any byte-order mark: "\n {" is JSON, "[x]"
// is INI. Empty or blank input counts as INI, so its error comes from that parser.
ProfileForm profileForm(const QByteArray& bytes) {
    for (const char c : withoutByteOrderMark(bytes)) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        return c == '{' ? ProfileForm::Json : ProfileForm::Ini;
    }
    return ProfileForm::Ini;
}

// iniName serves the INI form only, which has no name of its own; a JSON profile uses its "name".
// Exactly kMaxProfileBytes is still accepted.
std::optional<Profile> parseProfile(const QByteArray& bytes, const QString& iniName, QString* error) {
    if (bytes.size() > kMaxProfileBytes)
        return failWith<Profile>(error, QStringLiteral("it is larger than a profile can be"));
    std::optional<Profile> profile;
    if (profileForm(bytes) == ProfileForm::Json) {
        profile = parseJson(bytes, error);
    } else {
        const settings::ProfileText text(bytes);
        const QByteArray section = settings::windowSection(text);
        profile = parseIni([&](const SettingsKey& key) { return text.find(section, key.nameBytes()); },
                           text.hasSection(section), iniName, error);
    }
    // The parsers check fields one at a time; this judges the finished set of parameters.
    if (profile) {
        if (const std::optional<QString> invalid = core::validationError(profile->parameters))
            return failWith<Profile>(error, *invalid);
    }
    return profile;
}

std::optional<Profile> readProfile(const QString& path, QString* error) {
    QString why;
    // Parsers write their bare reason to why, and this adds the path once, so reasons passed in
    // should not name the file.
    const auto fail = [&](const QString& reason) {
        return failWith<Profile>(error, QStringLiteral("cannot use the profile %1: %2").arg(path, reason));
    };
    QFile file(path);
    const QFileInfo info(path);
    if (!info.exists())
        return fail(QStringLiteral("no such file"));
    if (!info.isFile())
        return fail(QStringLiteral("it is not a regular file"));
    if (info.size() > kMaxProfileBytes)
        return fail(QStringLiteral("it is larger than a profile can be"));
    if (!file.open(QIODevice::ReadOnly))
        return fail(file.errorString());
    // The extra byte reveals a file that grew after the size check above: for JSON, parseProfile
    // then sees more than the limit and refuses it.
    const QByteArray bytes = file.read(kMaxProfileBytes + 1);
    if (file.error() != QFileDevice::NoError)
        return fail(file.errorString());

    std::optional<Profile> profile;
    // In the INI case these bytes only decide the form; the settings reader loads the file again
    // from its path.
    if (profileForm(bytes) == ProfileForm::Json) {
        profile = parseProfile(bytes, QString(), &why);
    } else {
        // The window's own reader, so that the file means here what it means to the window.
        settings::ProfileFile ini(path);
        if (!ini.load())
            return fail(ini.errorString());
        // value() takes a fallback instead of reporting absence, so an unlikely marker stands for
        // "missing". That keeps a key stored with an empty value apart from one that is not there,
        // which parseIni needs for its defaults and its test for a foreign file.
        const QByteArray missing = QByteArrayLiteral("\x01quorvix-missing\x01");
        const QByteArray section = settings::windowSection(ini.text());
        profile = parseIni(
            [&](const SettingsKey& key) -> std::optional<QByteArray> {
                QByteArray value = ini.value(section, key.nameBytes(), missing);
                if (value == missing)
                    return std::nullopt;
                return value;
            },
            ini.text().hasSection(section), info.completeBaseName(), &why);
        if (profile) {
            // This branch does not go through parseProfile, so the check on the whole set is
            // repeated here. Clearing the profile sends the reason through the common failure exit
            // below.
            if (const std::optional<QString> invalid = core::validationError(profile->parameters)) {
                why = *invalid;
                profile.reset();
            }
        }
    }
    if (!profile)
        return fail(why);
    return profile;
}

// Here error must point to a string: it is written without a null test, unlike in the functions
// above.
std::optional<BatchProfile> readBatchProfile(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    // Reading at most one byte over the limit bounds the memory used and still tells a file of
    // exactly the limit, which passes, from a larger one.
    const QByteArray bytes = file.read(kMaxProfileBytes + 1);
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
    if (bytes.size() > kMaxProfileBytes) {
        *error = QStringLiteral("%1 is too large to be a profile").arg(path);
        return std::nullopt;
    }
    QString why;
    // For an INI the name is the file name without its last suffix: "line.a.ini" gives "line.a".
    const std::optional<Profile> profile = parseProfile(bytes, QFileInfo(path).completeBaseName(), &why);
    if (!profile) {
        *error = QStringLiteral("%1: %2").arg(path, why);
        return std::nullopt;
    }
    BatchProfile batchProfile;
    batchProfile.params = profile->parameters;
    batchProfile.name = profile->name;
    // The hash covers the raw bytes that were just parsed, byte-order mark and blanks included, so
    // it identifies the exact file contents behind these parameters. Two files with equal settings
    // but different spacing get different hashes.
    batchProfile.sha256 =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    return batchProfile;
}

} // namespace quorvix::production
