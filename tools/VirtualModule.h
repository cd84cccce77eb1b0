#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

// A behaviour model of one radio module on the serial line, for the simulator program and the tests' fake
// port. It has no clock of its own: every call carries the time at which it happens, so a test can drive
// it with made-up time points and get the same answers on every run.
namespace quorvix::tools {

using ModuleClock = std::chrono::steady_clock;
using TimePoint = ModuleClock::time_point;

inline constexpr int kBlockLength = 32;
using ParameterBlock = std::array<std::uint8_t, kBlockLength>;

inline constexpr std::uint8_t kWriteCommand = 0xC3;
inline constexpr std::uint8_t kReadCommand = 0xCC;
inline constexpr std::uint8_t kEndMarker = 0xD2;
inline constexpr std::uint8_t kProbeFirstByte = 0xAA;
inline constexpr std::uint8_t kProbeSecondByte = 0xFF;
inline constexpr int kProbeLength = 160;
inline constexpr std::uint8_t kProbeAnswer = 0xA7;

// The fields of a parameter block. Indexes are taken from the low four bits of their bytes, the way a
// host reads them back.
struct ModuleParameters {
    std::uint32_t freqKHz = 433920;
    int rfRate = 3;     // 9600bps
    int power = 9;      // 9 (MAX)
    int serialRate = 3; // 9600bps
    int parity = 0;     // Disable
    std::uint16_t netId = 1;
    std::uint64_t nodeId = 1; // 48 bits

    friend bool operator==(const ModuleParameters&, const ModuleParameters&) = default;
};

// The block layout: six frequency digits (kHz), the four indexes as 0x30 | index, NET ID and NODE ID
// big-endian in bytes 12-13 and 14-19, zeros in the reserved bytes and the end marker in byte 31.
ParameterBlock encodeBlock(const ModuleParameters& parameters);
ModuleParameters decodeBlock(const ParameterBlock& block);

// The fields of the block, by the names the command line and the production log give them.
enum class ModuleField { Frequency, RfRate, Power, SerialRate, Parity, NetId, NodeId };
// "freq_khz", "air_rate", "power", "uart_rate", "parity", "net_id", "node_id".
QString moduleFieldName(ModuleField field);
std::optional<ModuleField> moduleFieldNamed(const QString& name);
// Where a field lies in the block: its first byte and its length.
struct FieldBytes {
    int offset;
    int length;
};
FieldBytes fieldBytes(ModuleField field);
// The fields held in one byte, a list index as 0x30 | index.
bool isListField(ModuleField field);

// Misbehaviours a module can be told to show. Several can be combined; the default is a well-behaved
// module.
struct ModuleFaults {
    static constexpr std::chrono::milliseconds kDefaultLateEcho{400};
    static constexpr int kDefaultFloodLength = 300;

    bool noEcho = false;                               // takes a write frame but never answers it
    std::optional<int> wrongEchoByte;                  // this byte (0..31) of the echo is inverted
    std::optional<int> shortEchoLength;                // only the first n bytes of the echo are sent
    std::optional<std::chrono::milliseconds> lateEcho; // the echo comes this long after the frame
    // Every answer (to a probe, a write frame or a read request) is followed by filler up to this many
    // bytes in all; the answer itself leads, so a host that reads a flood instead of discarding it sees
    // a good answer and shows the mistake.
    std::optional<int> floodLength;
    // The probe answer comes after this many filler bytes, so a host that looks past the first two
    // received bytes for it shows the mistake.
    int probeAnswerLead = 0;
    bool badEndMarker = false;                // the read reply's byte 31 is 0x00
    std::optional<std::uint32_t> readFreqKHz; // the read reply carries these frequency digits instead
    // A write frame is taken and echoed whole, but the module keeps its old value of this field (one that
    // a write cannot change on this module): only a read-back shows it.
    std::optional<ModuleField> keptField;
    // The read reply carries this byte in place of a list field's digit.
    struct ListByte {
        ModuleField field = ModuleField::RfRate;
        std::uint8_t byte = 0;
    };
    std::optional<ListByte> replyListByte;
    // For this long after the read reply that follows a write (the host's read-back) the module hears
    // probes but leaves them unanswered, as a module behind a starved adapter does while it stays attached.
    std::optional<std::chrono::milliseconds> probeSilenceAfterReadBack;
};

enum class ExchangeKind { Probe, Write, Read };
QString exchangeKindName(ExchangeKind kind); // "probe", "write", "read"

// One request the module recognised and what it did about it.
struct Exchange {
    ExchangeKind kind = ExchangeKind::Probe;
    TimePoint time;                           // when the request's last byte came in
    QByteArray bytesIn;                       // the request as received, command byte included
    QByteArray bytesOut;                      // the answer, empty when the module stayed silent
    TimePoint replyDue;                       // when the answer is released to the line
    std::optional<ParameterBlock> blockAfter; // writes only: the block the module holds afterwards
};

class VirtualModule {
public:
    static constexpr std::chrono::milliseconds kDefaultLatency{2};
    // A write frame whose bytes stop coming for this long is given up, and the parser starts afresh.
    static constexpr std::chrono::milliseconds kFrameGap{50};

    VirtualModule();
    explicit VirtualModule(const ModuleParameters& parameters);

    // A detached module hears nothing and says nothing; detaching also drops the answers that were still
    // on their way and any half-received request.
    void setAttached(bool attached);
    bool isAttached() const { return attached_; }

    void setFaults(const ModuleFaults& faults) { faults_ = faults; }
    const ModuleFaults& faults() const { return faults_; }

    // Time from a complete request to its answer.
    void setLatency(std::chrono::milliseconds latency) { latency_ = latency; }
    std::chrono::milliseconds latency() const { return latency_; }

    // Bytes from the host, all arriving at now. Answers are queued with their due time.
    void receive(QByteArrayView bytes, TimePoint now);

    // The queued answer bytes that are due by now, in order of their due time, removed from the queue.
    QByteArray takeOutput(TimePoint now);
    // The due time of the earliest queued answer, if any.
    std::optional<TimePoint> nextDue() const;

    const ParameterBlock& block() const { return block_; }
    ModuleParameters parameters() const { return decodeBlock(block_); }
    void setParameters(const ModuleParameters& parameters) { block_ = encodeBlock(parameters); }

    const std::vector<Exchange>& log() const { return log_; }
    // Hands the log over and starts an empty one (the simulator writes it out as it goes).
    std::vector<Exchange> takeLog();

private:
    void resetParser();
    void consume(std::uint8_t byte, TimePoint now);
    void answerProbe(TimePoint now);
    void answerWrite(TimePoint now);
    void answerRead(TimePoint now);
    QByteArray flooded(QByteArray answer) const;
    void queue(const QByteArray& bytes, TimePoint due);

    ParameterBlock block_{};
    ModuleFaults faults_;
    std::chrono::milliseconds latency_ = kDefaultLatency;
    bool attached_ = true;

    int probeRun_ = 0; // pattern bytes in a row since the last answered probe
    bool inFrame_ = false;
    QByteArray frame_;
    TimePoint lastByte_{};
    bool readBackDue_ = false;            // a write came, and the read after it starts the probe silence
    std::optional<TimePoint> silentUntil_; // probes are not answered before this

    std::multimap<TimePoint, QByteArray> output_;
    std::vector<Exchange> log_;
};

} // namespace quorvix::tools
