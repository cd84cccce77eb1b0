/*
 * Turns the bytes a host sends into the answers of a simulated radio module, and converts its
 * settings to and from a 32-byte block. Bytes pass one by one through a parser that either counts
 * a probe run or fills a write frame. A completed request builds an answer, altered by the
 * configured faults, and puts it in a queue sorted by due time and in a log. A write replaces the
 * held block, which later reads send back. The caller supplies the time, feeds bytes in and
 * collects what has fallen due.
 */
#include "tools/VirtualModule.h"

#include <algorithm>

namespace quorvix::tools {

namespace {

constexpr std::uint8_t kFloodFiller = 0x55;
constexpr std::uint8_t kBadEndMarker = 0x00;

// Writes the last six decimal digits as ASCII, filling from the right so that short values get
// leading zeros: 5 becomes "000005", and 1234567 becomes "234567".
void putDigits(ParameterBlock& block, std::uint32_t freqKHz) {
    std::uint32_t rest = freqKHz % 1000000;
    for (int i = 5; i >= 0; --i) {
        block[i] = static_cast<std::uint8_t>('0' + rest % 10);
        rest /= 10;
    }
}

QByteArray toBytes(const ParameterBlock& block) {
    return QByteArray(reinterpret_cast<const char*>(block.data()), kBlockLength);
}

} // namespace

ParameterBlock encodeBlock(const ModuleParameters& parameters) {
    ParameterBlock block{};
    putDigits(block, parameters.freqKHz);
    // The indexes are not masked, so they must lie in 0..15 to survive a round trip: 9 gives 0x39,
    // while 16 would give 0x30 and decode as 0.
    block[6] = static_cast<std::uint8_t>(0x30 | parameters.rfRate);
    block[7] = static_cast<std::uint8_t>(0x30 | parameters.power);
    block[8] = static_cast<std::uint8_t>(0x30 | parameters.serialRate);
    block[9] = static_cast<std::uint8_t>(0x30 | parameters.parity);
    block[12] = static_cast<std::uint8_t>(parameters.netId >> 8);
    block[13] = static_cast<std::uint8_t>(parameters.netId);
    // The first byte takes bits 40-47 and the last bits 0-7; anything above 48 bits is dropped.
    for (int i = 0; i < 6; ++i)
        block[14 + i] = static_cast<std::uint8_t>(parameters.nodeId >> (8 * (5 - i)));
    block[31] = kEndMarker;
    return block;
}

// Accepts any 32 bytes without checking the end marker or the high halves of the digit and index
// bytes, so a caller that cares must check those itself.
ModuleParameters decodeBlock(const ParameterBlock& block) {
    ModuleParameters parameters;
    parameters.freqKHz = 0;
    for (int i = 0; i < 6; ++i)
        parameters.freqKHz = parameters.freqKHz * 10 + (block[i] & 0x0F);
    parameters.rfRate = block[6] & 0x0F;
    parameters.power = block[7] & 0x0F;
    parameters.serialRate = block[8] & 0x0F;
    parameters.parity = block[9] & 0x0F;
    parameters.netId = static_cast<std::uint16_t>(block[12] << 8 | block[13]);
    parameters.nodeId = 0;
    for (int i = 0; i < 6; ++i)
        parameters.nodeId = parameters.nodeId << 8 | block[14 + i];
    return parameters;
}

QString moduleFieldName(ModuleField field) {
    switch (field) {
    case ModuleField::Frequency:
        return QStringLiteral("freq_khz");
    case ModuleField::RfRate:
        return QStringLiteral("air_rate");
    case ModuleField::Power:
        return QStringLiteral("power");
    case ModuleField::SerialRate:
        return QStringLiteral("uart_rate");
    case ModuleField::Parity:
        return QStringLiteral("parity");
    case ModuleField::NetId:
        return QStringLiteral("net_id");
    case ModuleField::NodeId:
        return QStringLiteral("node_id");
    }
    return {};
}

// Compares against moduleFieldName, so the spellings live in one place, but a new field must also
// be added to the list here to be found.
std::optional<ModuleField> moduleFieldNamed(const QString& name) {
    for (ModuleField field :
         {ModuleField::Frequency, ModuleField::RfRate, ModuleField::Power, ModuleField::SerialRate,
          ModuleField::Parity, ModuleField::NetId, ModuleField::NodeId})
        if (moduleFieldName(field) == name)
            return field;
    return std::nullopt;
}

FieldBytes fieldBytes(ModuleField field) {
    switch (field) {
    case ModuleField::Frequency:
        return {0, 6};
    case ModuleField::RfRate:
        return {6, 1};
    case ModuleField::Power:
        return {7, 1};
    case ModuleField::SerialRate:
        return {8, 1};
    case ModuleField::Parity:
        return {9, 1};
    case ModuleField::NetId:
        return {12, 2};
    case ModuleField::NodeId:
        return {14, 6};
    }
    return {0, 0};
}

// Derived from the layout: a new one-byte field in fieldBytes becomes a list field without a
// change here.
bool isListField(ModuleField field) {
    return fieldBytes(field).length == 1;
}

QString exchangeKindName(ExchangeKind kind) {
    switch (kind) {
    case ExchangeKind::Probe:
        return QStringLiteral("probe");
    case ExchangeKind::Write:
        return QStringLiteral("write");
    case ExchangeKind::Read:
        return QStringLiteral("read");
    }
    return {};
}

VirtualModule::VirtualModule() : VirtualModule(ModuleParameters{}) {}

VirtualModule::VirtualModule(const ModuleParameters& parameters) : block_(encodeBlock(parameters)) {}

void VirtualModule::setAttached(bool attached) {
    // Without this return, attaching an attached module would throw away its queued answers. The
    // block, the log and the probe silence outlast a detach.
    if (attached == attached_)
        return;
    attached_ = attached;
    output_.clear();
    resetParser();
}

void VirtualModule::resetParser() {
    probeRun_ = 0;
    inFrame_ = false;
    frame_.clear();
}

void VirtualModule::receive(QByteArrayView bytes, TimePoint now) {
    if (!attached_)
        return;
    // Checked before the new bytes are parsed, so a late byte starts a new request. A gap of
    // exactly 50 ms still continues the frame, and a probe run has no time limit.
    if (inFrame_ && now - lastByte_ > kFrameGap)
        resetParser();
    for (char c : bytes)
        consume(static_cast<std::uint8_t>(c), now);
    // An empty chunk must not count as traffic, or it would keep a stalled frame alive.
    if (!bytes.isEmpty())
        lastByte_ = now;
}

// The probe is a long run of alternating 0xAA 0xFF. Back-to-back probes form one unbroken run, so the
// module answers once per 160 pattern bytes: that gives one answer per probe even when it started
// listening in the middle of one. A write frame's 32 block bytes are taken whatever they are; outside a
// frame, bytes that fit no request are dropped and break the probe run.
void VirtualModule::consume(std::uint8_t byte, TimePoint now) {
    if (inFrame_) {
        frame_.append(static_cast<char>(byte));
        // The command byte and 32 block bytes make 33. answerWrite reads frame_, so the parser may
        // be reset only after it.
        if (frame_.size() == 1 + kBlockLength) {
            answerWrite(now);
            resetParser();
        }
        return;
    }
    const std::uint8_t expected = probeRun_ % 2 == 0 ? kProbeFirstByte : kProbeSecondByte;
    if (byte == expected) {
        if (++probeRun_ == kProbeLength) {
            answerProbe(now);
            probeRun_ = 0;
        }
        return;
    }
    // The byte that breaks a run may itself begin one: after 0xAA 0xAA the second 0xAA counts as
    // the first byte of a new run.
    probeRun_ = byte == kProbeFirstByte ? 1 : 0;
    if (byte == kWriteCommand) {
        inFrame_ = true;
        frame_ = QByteArray(1, static_cast<char>(byte));
    } else if (byte == kReadCommand) {
        answerRead(now);
    }
}

// Pads but does not cut: with a flood length of 300, a 32-byte echo gets 268 filler bytes, and a
// longer answer stays as it is.
QByteArray VirtualModule::flooded(QByteArray answer) const {
    if (faults_.floodLength && answer.size() < *faults_.floodLength)
        answer.append(*faults_.floodLength - answer.size(), static_cast<char>(kFloodFiller));
    return answer;
}

void VirtualModule::queue(const QByteArray& bytes, TimePoint due) {
    // A silent answer must not enter the queue, or nextDue would report a moment at which nothing
    // is sent.
    if (!bytes.isEmpty())
        output_.emplace(due, bytes);
}

void VirtualModule::answerProbe(TimePoint now) {
    Exchange exchange;
    exchange.kind = ExchangeKind::Probe;
    exchange.time = now;
    exchange.bytesIn.reserve(kProbeLength);
    // The parser keeps a count and not the bytes, so the request is rebuilt from the pattern as 80
    // pairs.
    for (int i = 0; i < kProbeLength / 2; ++i)
        exchange.bytesIn.append(static_cast<char>(kProbeFirstByte))
            .append(static_cast<char>(kProbeSecondByte));
    // The silence ends at silentUntil_ itself. A silenced probe is still logged, with an empty
    // answer.
    const bool silent = silentUntil_ && now < *silentUntil_;
    QByteArray answer(std::max(0, faults_.probeAnswerLead), static_cast<char>(kFloodFiller));
    answer.append(static_cast<char>(kProbeAnswer));
    if (!silent)
        exchange.bytesOut = flooded(answer);
    exchange.replyDue = now + latency_;
    queue(exchange.bytesOut, exchange.replyDue);
    log_.push_back(std::move(exchange));
}

void VirtualModule::answerWrite(TimePoint now) {
    // The echo is of the frame as it came; the block held is the frame's, but for a kept field.
    ParameterBlock echo{};
    std::copy(frame_.cbegin() + 1, frame_.cend(), echo.begin());
    // The old block is needed after the overwrite to restore the kept field's bytes.
    const ParameterBlock before = block_;
    block_ = echo;
    if (faults_.keptField) {
        const FieldBytes kept = fieldBytes(*faults_.keptField);
        std::copy_n(before.begin() + kept.offset, kept.length, block_.begin() + kept.offset);
    }

    Exchange exchange;
    exchange.kind = ExchangeKind::Write;
    exchange.time = now;
    exchange.bytesIn = frame_;
    exchange.blockAfter = block_;
    readBackDue_ = true;
    // A late echo replaces the latency and is not added to it.
    exchange.replyDue = now + faults_.lateEcho.value_or(latency_);
    if (!faults_.noEcho) {
        // The module keeps status bits of its own in byte 30 of the echo; this one reports none.
        echo[30] = 0x00;
        // Inverting comes after byte 30 is cleared, so choosing byte 30 sends 0xFF. Truncating
        // comes before flooding, so a 10-byte echo with a 300-byte flood carries 290 filler bytes.
        if (faults_.wrongEchoByte && *faults_.wrongEchoByte >= 0 && *faults_.wrongEchoByte < kBlockLength)
            echo[*faults_.wrongEchoByte] ^= 0xFF;
        QByteArray bytes = toBytes(echo);
        if (faults_.shortEchoLength)
            bytes.truncate(std::max(0, *faults_.shortEchoLength));
        exchange.bytesOut = flooded(bytes);
    }
    queue(exchange.bytesOut, exchange.replyDue);
    log_.push_back(std::move(exchange));
}

void VirtualModule::answerRead(TimePoint now) {
    // Faults alter this copy, so the held block stays as it was written.
    ParameterBlock reply = block_;
    reply[30] = 0x00;
    reply[31] = faults_.badEndMarker ? kBadEndMarker : kEndMarker;
    if (faults_.readFreqKHz)
        putDigits(reply, *faults_.readFreqKHz);
    if (faults_.replyListByte && isListField(faults_.replyListByte->field))
        reply[fieldBytes(faults_.replyListByte->field).offset] = faults_.replyListByte->byte;

    Exchange exchange;
    exchange.kind = ExchangeKind::Read;
    exchange.time = now;
    exchange.bytesIn = QByteArray(1, static_cast<char>(kReadCommand));
    exchange.bytesOut = flooded(toBytes(reply));
    exchange.replyDue = now + latency_;
    // The silence is counted from the reply's due time: a read at 100 ms with 2 ms latency and 500
    // ms of silence mutes probes until 602 ms. Clearing the flag afterwards keeps further reads
    // from extending it.
    if (readBackDue_ && faults_.probeSilenceAfterReadBack)
        silentUntil_ = exchange.replyDue + *faults_.probeSilenceAfterReadBack;
    readBackDue_ = false;
    queue(exchange.bytesOut, exchange.replyDue);
    log_.push_back(std::move(exchange));
}

QByteArray VirtualModule::takeOutput(TimePoint now) {
    QByteArray bytes;
    // upper_bound includes answers due exactly now. Since the queue is sorted by due time, a quick
    // read reply can overtake a late echo.
    auto end = output_.upper_bound(now);
    for (auto it = output_.begin(); it != end; ++it)
        bytes.append(it->second);
    output_.erase(output_.begin(), end);
    return bytes;
}

std::optional<TimePoint> VirtualModule::nextDue() const {
    if (output_.empty())
        return std::nullopt;
    return output_.begin()->first;
}

std::vector<Exchange> VirtualModule::takeLog() {
    std::vector<Exchange> taken;
    taken.swap(log_);
    return taken;
}

} // namespace quorvix::tools
