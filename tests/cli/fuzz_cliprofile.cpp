// Feeds arbitrary bytes to quorvix-cli's profile reader, in both forms (JSON and netsetup.ini), and checks
// that what it accepts is valid and survives a save and a reread unchanged.

#include "cli/Profile.h"

#include <cstdlib>

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // Both forms: as given, and with the window's section put in front so that the INI reader sees keys.
    for (const QByteArray& input : {bytes, QByteArray("[\xBB\xF9\xB1\xBE\xB2\xCE\xCA\xFD]\r\n") + bytes}) {
        QString error;
        const auto profile = quorvix::cli::parseProfile(input, QStringLiteral("netsetup"), &error);
        if (!profile) {
            check(!error.isEmpty());
            continue;
        }
        check(!quorvix::core::validationError(profile->parameters));
        const QByteArray json = quorvix::cli::profileJson(*profile);
        check(quorvix::cli::profileForm(json) == quorvix::cli::ProfileForm::Json);
        const auto again = quorvix::cli::parseProfile(json, QString(), &error);
        check(again.has_value());
        check(*again == *profile);
    }
    return 0;
}
