#pragma once

// A rig on the real serial path: quorvix-sim serving a module on a pseudo-terminal, the real serial back
// end, and the main window built the way the program builds it, with the terminal as its only port. The
// window's timers run for real; the tests click its buttons and read its status panels, its traffic panes
// and the simulator's log of what the module heard and answered.
#include "SimProcess.h"
#include "WindowFixture.h"
#include "serial/QtSerialBackend.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonObject>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <utility>

namespace quorvix::testsupport {

// Generous bounds for waits on the line and the timers: the machines running the tests are shared.
constexpr int kFoundTimeoutMs = 10000;
constexpr int kLineTimeoutMs = 10000;

inline const QString kFoundText = QStringLiteral("Found device!");
inline const QString kModelText = QStringLiteral("Model: QZ480/490 series");

class SimRig {
public:
    explicit SimRig(QStringList simArguments = {}) : sim(std::move(simArguments)) {}

    // Starts the simulator, then builds and shows the window on its terminal. The system's list is empty,
    // so the terminal is the one port offered and the one opened, unless other ports are given. Returns an
    // error text, empty on success.
    QString start(const QStringList& otherPorts = {}) {
        if (!sim.start())
            return sim.errorString();
        fixture.environment.extraPorts = QStringList{sim.ptyPath()} + otherPorts;
        TForm1& window = fixture.create();
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return QStringLiteral("the window was not shown");
        return {};
    }

    TForm1& form() const { return *fixture.form(); }
    template <typename T> T& widget(const char* name) const { return *control<T>(form(), name); }

    QString panel(int index) const { return form().PanelText(index); }
    bool showsFound() const { return panel(2) == kFoundText && panel(3) == kModelText; }
    bool showsNothingFound() const { return panel(2).isEmpty() && panel(3).isEmpty(); }

    void clickWrite() { QTest::mouseClick(&widget<QPushButton>("Button1"), Qt::LeftButton); }
    void clickRead() { QTest::mouseClick(&widget<QPushButton>("Button2"), Qt::LeftButton); }
    void tick(const char* checkBox, bool on) { widget<QCheckBox>(checkBox).setChecked(on); }

    // The operator picks a port in the list.
    void pick(const QString& port) {
        QComboBox& list = widget<QComboBox>("SetupBox");
        list.setCurrentIndex(list.findText(port));
        form().SetupBoxChange();
    }

    // The window's mode in which a write goes out without a module found (double-click on the blank spot).
    void widenView() {
        if (!form().ExpandedView())
            QTest::mouseDClick(&widget<QWidget>("Label15"), Qt::LeftButton);
    }

    QString txPane() const { return widget<QPlainTextEdit>("Memo1").toPlainText(); }
    QString rxPane() const { return widget<QPlainTextEdit>("Memo2").toPlainText(); }

    QStringList feedback() const { return fixture.feedback.sequence(); }
    void clearFeedback() { fixture.feedback.clear(); }

    // Whether the window is ready for the operator: both buttons usable and the presence probe running.
    bool idle() const {
        return widget<QPushButton>("Button1").isEnabled() && widget<QPushButton>("Button2").isEnabled() &&
               form().Timer2->isActive();
    }

    // Declared first so that the window, and its port, go before the simulator.
    SimProcess sim;
    serial::QtSerialBackend backend;
    WindowFixture fixture{&backend};
};

// The seven parameter fields as the operator enters and sees them.
struct Entries {
    QString freq;
    int rfRate = -1;
    int power = -1;
    int serialRate = -1;
    int parity = -1;
    QString netId;
    QString nodeId;

    static Entries of(const TForm1& form) {
        return {control<QLineEdit>(form, "Freq_Box")->text(),
                control<QComboBox>(form, "Rf_Rate_Box")->currentIndex(),
                control<QComboBox>(form, "Pow_Amp")->currentIndex(),
                control<QComboBox>(form, "Series_Rate_Box")->currentIndex(),
                control<QComboBox>(form, "Series_Parity")->currentIndex(),
                control<QLineEdit>(form, "NetID_BOX")->text(),
                control<QLineEdit>(form, "NodeID_BOX")->text()};
    }

    // Types the texts into the edit boxes, as the operator would, and picks the list items.
    void enterInto(const TForm1& form) const {
        const auto type = [&form](const char* name, const QString& text) {
            QLineEdit* edit = control<QLineEdit>(form, name);
            edit->clear();
            QTest::keyClicks(edit, text);
        };
        type("Freq_Box", freq);
        type("NetID_BOX", netId);
        type("NodeID_BOX", nodeId);
        control<QComboBox>(form, "Rf_Rate_Box")->setCurrentIndex(rfRate);
        control<QComboBox>(form, "Pow_Amp")->setCurrentIndex(power);
        control<QComboBox>(form, "Series_Rate_Box")->setCurrentIndex(serialRate);
        control<QComboBox>(form, "Series_Parity")->setCurrentIndex(parity);
    }

    QString describe() const {
        return QStringLiteral("freq %1, lists %2/%3/%4/%5, net %6, node %7")
            .arg(freq)
            .arg(rfRate)
            .arg(power)
            .arg(serialRate)
            .arg(parity)
            .arg(netId, nodeId);
    }
};

// The parameters in a write line of the simulator's log, in the same words as Entries::describe() for the
// values a module holds: the frequency in kHz and the NODE ID as 12 lower-case hex digits.
inline QString describeLoggedParams(const QJsonObject& writeLine) {
    const QJsonObject p = writeLine.value(QStringLiteral("params")).toObject();
    return QStringLiteral("freq_khz %1, lists %2/%3/%4/%5, net %6, node %7")
        .arg(p.value(QStringLiteral("freq_khz")).toInteger())
        .arg(p.value(QStringLiteral("rf_rate")).toInt())
        .arg(p.value(QStringLiteral("power")).toInt())
        .arg(p.value(QStringLiteral("serial_rate")).toInt())
        .arg(p.value(QStringLiteral("parity")).toInt())
        .arg(p.value(QStringLiteral("net_id")).toInt())
        .arg(p.value(QStringLiteral("node_id")).toString());
}

// A traffic pane line for the given bytes: "0x%02x, " for each of 32 bytes, missing ones as 00.
inline QString trafficLine(const QByteArray& bytes) {
    QString line;
    for (int i = 0; i < 32; ++i)
        line += QString::asprintf("0x%02x, ", i < bytes.size() ? static_cast<std::uint8_t>(bytes.at(i)) : 0);
    return line;
}

inline QByteArray hexField(const QJsonObject& line, const char* field) {
    return QByteArray::fromHex(line.value(QLatin1String(field)).toString().toLatin1());
}

// How many bytes that the module did not hear (it was detached) were not probe bytes, counted over the
// simulator's "unheard" log lines from the given one on: anything but 0 means a frame went out.
inline int unheardNonProbeBytes(const SimProcess& sim, qsizetype fromLine = 0) {
    int count = 0;
    const QList<QJsonObject> lines = sim.logLines(QStringLiteral("unheard"));
    for (qsizetype i = fromLine; i < lines.size(); ++i) {
        for (const char byte : hexField(lines.at(i), "in"))
            count += byte != '\xAA' && byte != '\xFF' ? 1 : 0;
    }
    return count;
}

} // namespace quorvix::testsupport
