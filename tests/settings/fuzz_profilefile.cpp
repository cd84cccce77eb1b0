// Feeds arbitrary bytes to the profile text as a file's content, looks up arbitrary names in it, then sets a
// key and checks the change by reading the result back.

#include "settings/ProfileText.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdlib>
#include <string>

using quorvix::settings::ProfileText;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

QByteArray bytesOf(const std::string& text) {
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// Whether reading `value` back gives it unchanged: the reader drops blanks around a value and a pair of
// quotes wrapped around it, and gives at most kMaxValueLength bytes.
bool readsBackUnchanged(const QByteArray& value) {
    if (value.size() > ProfileText::kMaxValueLength)
        return false;
    if (value.isEmpty())
        return true;
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    if (blank(value.front()) || blank(value.back()))
        return false;
    const bool quoted =
        value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front();
    return !quoted;
}

bool sameAsciiFolded(const QByteArray& a, const QByteArray& b) {
    const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i]))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const QByteArray section = bytesOf(input.ConsumeRandomLengthString(16));
    const QByteArray key = bytesOf(input.ConsumeRandomLengthString(16));
    const QByteArray otherKey = bytesOf(input.ConsumeRandomLengthString(16));
    QByteArray value = bytesOf(input.ConsumeRandomLengthString(64));
    if (input.ConsumeBool())
        value = value.repeated(40);
    const QByteArray file = bytesOf(input.ConsumeRemainingBytesAsString());

    // Reading: any bytes parse, and the text comes back byte for byte.
    const ProfileText original(file);
    check(original.toBytes() == file);
    const auto found = original.find(section, key);
    if (found) {
        check(found->size() <= ProfileText::kMaxValueLength);
        check(!found->contains('\r') && !found->contains('\n'));
        check(file.contains('='));
    }
    check(original.value(section, key, "\x01missing") == found.value_or("\x01missing"));
    const auto otherBefore = original.find(section, otherKey);

    // Writing: a failed set changes nothing; a good one reads back and is settled by one write.
    ProfileText changed = original;
    const bool written = changed.setValue(section, key, value);
    const auto plainName = [](const QByteArray& name) {
        return !name.isEmpty() && std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        });
    };
    const auto oneLine = [](const QByteArray& text) { return !text.contains('\r') && !text.contains('\n'); };
    if (plainName(key) && oneLine(section) && oneLine(value))
        check(written);
    if (!written) {
        check(changed.toBytes() == file);
        return 0;
    }
    const QByteArray after = changed.toBytes();

    const ProfileText reread(after);
    check(reread.toBytes() == after);
    const auto readBack = reread.find(section, key);
    check(readBack.has_value());
    if (readsBackUnchanged(value))
        check(*readBack == value);
    if (!sameAsciiFolded(key, otherKey))
        check(reread.find(section, otherKey) == otherBefore);

    ProfileText again(after);
    check(again.setValue(section, key, value));
    check(again.toBytes() == after);
    return 0;
}
