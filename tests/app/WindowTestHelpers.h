#pragma once

// Shared pieces of the main window's transaction and presence tests: what went over the line, what the
// module logged, the parameter controls as the operator sees them, and a trigger that acts inside a
// transaction's wait once a given request has been sent.
#include "FakePort.h"
#include "WindowFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <utility>

namespace quorvix::testsupport {

// The operations of a port from the index'th on.
inline PortRecord operationsSince(const PortRecord& record, std::size_t from) {
    PortRecord since;
    for (std::size_t i = from; i < record.operations.size(); ++i)
        since.operations.push_back(record.operations[i]);
    return since;
}

// The write frames (33 bytes, write command first) that were written to a port.
inline QList<QByteArray> writeFramesSent(const PortRecord& record) {
    QList<QByteArray> frames;
    for (const PortOperation& operation : record.ofKind(PortOperation::Kind::Write)) {
        if (operation.bytes.size() == 33 && static_cast<std::uint8_t>(operation.bytes.at(0)) == 0xC3)
            frames << operation.bytes;
    }
    return frames;
}

inline int exchangeCount(const tools::VirtualModule& module, tools::ExchangeKind kind) {
    const auto& log = module.log();
    return static_cast<int>(std::count_if(
        log.begin(), log.end(), [kind](const tools::Exchange& exchange) { return exchange.kind == kind; }));
}

inline const tools::Exchange* lastExchange(const tools::VirtualModule& module, tools::ExchangeKind kind) {
    const auto& log = module.log();
    const auto it = std::find_if(log.rbegin(), log.rend(),
                                 [kind](const tools::Exchange& exchange) { return exchange.kind == kind; });
    return it == log.rend() ? nullptr : &*it;
}

// A traffic pane line as the operator reads it: "0x%02x, " for each of 32 bytes, missing ones as 00.
inline QString trafficText(const QByteArray& bytes) {
    QString line;
    for (int i = 0; i < 32; ++i)
        line += QString::asprintf("0x%02x, ", i < bytes.size() ? static_cast<std::uint8_t>(bytes.at(i)) : 0);
    return line;
}

inline QByteArray hexBytes(const char* hex) {
    return QByteArray::fromHex(hex);
}

// The seven parameter fields as the window shows them.
struct ParameterControls {
    QString freq, netId, nodeId;
    int rfRate = -1, powAmp = -1, seriesRate = -1, seriesParity = -1;

    static ParameterControls of(const TForm1& form) {
        ParameterControls c;
        c.freq = control<QLineEdit>(form, "Freq_Box")->text();
        c.netId = control<QLineEdit>(form, "NetID_BOX")->text();
        c.nodeId = control<QLineEdit>(form, "NodeID_BOX")->text();
        c.rfRate = control<QComboBox>(form, "Rf_Rate_Box")->currentIndex();
        c.powAmp = control<QComboBox>(form, "Pow_Amp")->currentIndex();
        c.seriesRate = control<QComboBox>(form, "Series_Rate_Box")->currentIndex();
        c.seriesParity = control<QComboBox>(form, "Series_Parity")->currentIndex();
        return c;
    }
    QString describe() const {
        return QStringLiteral("freq %1, net %2, node %3, lists %4/%5/%6/%7")
            .arg(freq, netId, nodeId)
            .arg(rfRate)
            .arg(powAmp)
            .arg(seriesRate)
            .arg(seriesParity);
    }
};

// What the window looked like while a box was up.
struct BusyLook {
    bool button1Enabled = false;
    bool button2Enabled = false;
    bool timer2Active = false;
    QString status;

    static BusyLook of(const TForm1& form) {
        return {control<QPushButton>(form, "Button1")->isEnabled(),
                control<QPushButton>(form, "Button2")->isEnabled(), form.Timer2->isActive(),
                form.PanelText(1)};
    }
};

// Counts how often a widget was disabled.
class DisableCounter : public QObject {
public:
    explicit DisableCounter(QWidget* widget) : widget_(widget) { widget->installEventFilter(this); }
    int count() const { return count_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_ && event->type() == QEvent::EnabledChange && !widget_->isEnabled())
            ++count_;
        return false;
    }

private:
    QWidget* widget_;
    int count_ = 0;
};

// Runs action once, from the event loop, as soon as a write to the port matches sent. A transaction's
// waits run the event loop, so the action lands inside the wait that follows the request.
class AfterSent : public QObject {
public:
    using Match = std::function<bool(const QByteArray&)>;

    AfterSent(const VirtualModuleBackend& backend, QString port, Match sent, std::function<void()> action)
        : backend_(backend), port_(std::move(port)), sent_(std::move(sent)), action_(std::move(action)) {
        from_ = backend_.record(port_).operations.size();
        poll_.setInterval(1);
        poll_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&poll_, &QTimer::timeout, this, [this] { check(); });
        poll_.start();
    }
    bool fired() const { return fired_; }

    static Match writeFrame() {
        return [](const QByteArray& bytes) { return bytes.size() == 33 && bytes.at(0) == '\xC3'; };
    }
    static Match readRequest() {
        return [](const QByteArray& bytes) { return bytes == QByteArray(1, '\xCC'); };
    }

private:
    void check() {
        const auto& operations = backend_.record(port_).operations;
        for (std::size_t i = from_; i < operations.size(); ++i) {
            if (operations[i].kind == PortOperation::Kind::Write && sent_(operations[i].bytes)) {
                poll_.stop();
                fired_ = true;
                action_();
                return;
            }
        }
        from_ = operations.size();
    }

    const VirtualModuleBackend& backend_;
    QString port_;
    Match sent_;
    std::function<void()> action_;
    std::size_t from_ = 0;
    QTimer poll_;
    bool fired_ = false;
};

} // namespace quorvix::testsupport
