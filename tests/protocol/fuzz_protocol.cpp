// Feeds arbitrary bytes to the protocol core: as a read reply, as a run of presence ticks and as the
// texts of the write's input boxes. Any crash, sanitizer report or broken invariant aborts the run.

#include "core/ModuleParameters.h"
#include "protocol/NumberText.h"
#include "protocol/ParameterBlock.h"
#include "protocol/PresenceMonitor.h"
#include "protocol/WriteInputs.h"

#include <QString>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace quorvix::protocol;

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

bool isUpperHex(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F');
}

void checkReadReply(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint8_t, kBlockSize> rx{};
    std::memcpy(rx.data(), data, std::min(size, rx.size()));
    // Once as received, once with the end marker forced so that the accepting path is reached often.
    for (const QChar separator : {QChar(u'.'), QChar(u',')}) {
        if (separator == u',')
            rx[kEndMarkerOffset] = kEndMarker;
        const std::optional<quorvix::core::ModuleParameters> reply =
            quorvix::core::parametersFromReply(rx.data());
        if (!reply)
            continue;
        // What the window then shows: the frequency in MHz, the NET ID in decimal, the NODE ID in hex.
        const std::optional<double> f =
            textToFloat(floatToText(reply->freqKHz * 0.001, separator), separator);
        require(f.has_value() && *f >= kMinFreqMHz && *f <= kMaxFreqMHz);
        require(reply->freqKHz >= 135000 && reply->freqKHz <= 650000);
        const QString nodeId = nodeIdText(reply->nodeId);
        require(nodeId.size() == 12);
        for (const QChar c : nodeId)
            require(isUpperHex(c));
        require(reply->netId <= 0xFFFF);
        require(textToInt(QString::number(reply->netId)) == static_cast<std::int32_t>(reply->netId));
        for (const int index : {reply->airRate, reply->power, reply->uartRate, reply->parity})
            require(index >= -1 && index <= 9);
        require(reply->parity <= 2);
    }
}

void checkPresenceTicks(const std::uint8_t* data, std::size_t size) {
    PresenceMonitor monitor;
    for (std::size_t i = 0; i < size; ++i) {
        const std::uint8_t b = data[i];
        // The two low bits drive the tick; the high bits stand for what the window does in between.
        if (b & 0x40)
            monitor.WrittenSinceFound = 1;
        if ((b & 0xF0) == 0xB0)
            monitor.RtsTicks = 0;
        const bool wasFound = monitor.found();
        const TickActions actions = monitor.tick((b & 1) != 0, (b & 2) != 0);
        require(monitor.DeviceFound == 0 || monitor.DeviceFound == kFoundMarker);
        require(monitor.HitCount <= 6);
        require(monitor.RtsTicks <= 250);
        require(!(actions.showFoundTexts && actions.clearFoundTexts));
        require(!actions.showFoundTexts || (!wasFound && monitor.found()));
        require(!actions.clearFoundTexts || (wasFound && !monitor.found()));
        require(!actions.armAutoWrite || (monitor.found() && monitor.WrittenSinceFound == 0));
        require(!monitor.found() || actions.rts == RtsAction::None);
    }
}

void checkTexts(const std::uint8_t* data, std::size_t size) {
    const QString latin1 =
        QString::fromLatin1(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    std::u16string units(size / 2, u'\0');
    std::memcpy(units.data(), data, units.size() * sizeof(char16_t));
    const QString utf16 = QString::fromStdU16String(units);
    for (const QString& text : {latin1, utf16}) {
        if (const std::optional<std::int32_t> value = textToInt(text))
            require(textToInt(QString::number(*value)) == value);
        if (const std::optional<double> value = textToFloat(text, u'.'))
            require(textToFloat(QString::number(*value, 'g', 17), u'.') == value);
        textToFloat(text, u',');

        const NodeIdCheck nodeId = checkNodeId(text);
        if (!nodeId.error) {
            require(nodeId.NodeIdValue >= 1 && nodeId.NodeIdValue <= kMaxNodeId);
            require(checkNodeId(nodeIdText(nodeId.NodeIdValue)).NodeIdValue == nodeId.NodeIdValue);
            require(nodeIdText(nextNodeId(nodeId.NodeIdValue)).size() == 12);
        }
        const FreqCheck freq = checkFrequency(text, u'.');
        require(!freq.FreqKHz || (*freq.FreqKHz >= 135000 && *freq.FreqKHz <= 650000));
        const NetIdCheck netId = checkNetId(text);
        require(netId.error || (*netId.NetIdValue >= 0 && *netId.NetIdValue <= 0xFFFF));
    }
}

// Fifteen significant digits read back to within a relative 1e-14 of any finite double, apart from
// subnormals, where the nearest double is coarser, and the few values that round up past the largest
// double.
void checkFloatText(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(double))
        return;
    double value = 0;
    std::memcpy(&value, data, sizeof value);
    const QString text = floatToText(value, u',');
    if (!std::isfinite(value) || std::fabs(value) > 1.7976931348623e308)
        return;
    const std::optional<double> back = textToFloat(text, u',');
    require(back.has_value());
    require(std::fabs(*back - value) <= std::fabs(value) * 1e-14 + 1e-300);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkReadReply(data, size);
    checkPresenceTicks(data, size);
    checkTexts(data, size);
    checkFloatText(data, size);
    return 0;
}
