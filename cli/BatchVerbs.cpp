// `batch` and `log`: production batches into a production log, and reading such a log back. The work is
// the production library's; this file hands it the command line's profile reader, serial back end and
// signal watch.
#include "cli/Profile.h"
#include "cli/SignalWatch.h"
#include "cli/Verb.h"
#include "production/BatchCommand.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>

namespace quorvix::cli {

namespace {

std::optional<production::BatchProfile> readBatchProfile(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return std::nullopt;
    }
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
    const std::optional<Profile> profile = parseProfile(bytes, QFileInfo(path).completeBaseName(), &why);
    if (!profile) {
        *error = QStringLiteral("%1: %2").arg(path, why);
        return std::nullopt;
    }
    production::BatchProfile batchProfile;
    batchProfile.params = profile->settings;
    batchProfile.name = profile->name;
    batchProfile.sha256 =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    return batchProfile;
}

int runBatch(VerbContext& context, const QStringList& arguments) {
    context.out.flush();
    context.err.flush();
    production::BatchVerbSetup setup;
    setup.readProfile = readBatchProfile;
    setup.backend = &context.backend;
    if (context.signalWatch) {
        SignalWatch* watch = context.signalWatch;
        setup.signalHandle = watch->handle();
        setup.caughtSignal = [watch] { return watch->caught(); };
    }
    return production::runBatchVerb(arguments, setup);
}

int runLog(VerbContext& context, const QStringList& arguments) {
    context.out.flush();
    context.err.flush();
    return production::runLogVerb(arguments);
}

} // namespace

Verb batchVerb() {
    return {
        "batch",
        "--profile FILE -p PORT [-p PORT ...] --node-id-start HEX (--count N | --node-id-end HEX) --log FILE "
        "[options]",
        "programs modules on several ports, one NODE ID each, into a production log", runBatch};
}

Verb logVerb() {
    return {"log", "summary|verify FILE | export --csv FILE", "reads a production log back", runLog};
}

} // namespace quorvix::cli
