#pragma once

#include "app/FormEnvironment.h"
#include "core/Exchange.h"
#include "core/ModuleParameters.h"
#include "protocol/ParameterBlock.h"
#include "protocol/PresenceMonitor.h"
#include "settings/SettingsLocation.h"

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <memory>

class QLabel;
class QPlainTextEdit;
class QTimer;

namespace quorvix::production {
class WindowLogSession;
}

namespace Ui {
class TForm1;
}

// The main window: the seven parameter fields of the module, the choice of the PC's serial port, the
// Write and Read commands, the two AUTO check boxes, the status bar, the three timers and the traffic
// panes. It owns the working state that the transactions and the presence monitor share.
class TForm1 : public QWidget {
    Q_OBJECT

public:
    // Builds the window in the construction order: controls, LoadSettings, auto-write off, LoadPortList,
    // OpenStartupPort, ProbePattern. Throws quorvix::app::ToolkitError when the settings file holds a
    // list index that is not an integer. The window is still hidden when it returns.
    explicit TForm1(const quorvix::app::FormEnvironment& environment, QWidget* parent = nullptr);
    ~TForm1() override;

    // Handlers.
    void Button1Click();
    void Button2Click();
    void SetupBoxChange();
    void Label15DblClick();
    void Timer1Timer();
    void Timer2Timer();
    void Timer3Timer();
    // Saves the settings, then closes the port. A failed save throws and the close is abandoned.
    void FormClose();
    // The end of the session (SIGTERM, SIGHUP, SIGINT, the desktop's logout): the same close as the
    // window's close button (FormClose, timers stopped), then the event loop ends with exit code 0. The
    // program ends even when the save fails: the reason goes to stderr, the file keeps its old text and the
    // port is closed all the same. Does nothing but end the loop when the window has closed already.
    void EndSession();

    // Member routines.
    void WriteParameters();
    // The seven parameters as the window's fields hold them after the write's checks: FreqKHz, the four
    // lists' indexes, NetIdValue and NodeIdValue. A write frames, sends and records this one value.
    quorvix::core::ModuleParameters FormParameters() const;
    void BuildWriteFrame(const quorvix::core::ModuleParameters& parameters);
    bool SendWriteFrame(const quorvix::core::ModuleParameters& parameters);
    void SendReadRequest();
    bool ParseReadReply();
    void OpenPort(const QString& name);
    void DelayMs(std::uint32_t ms);
    void ShowTransientStatus(const QString& text);
    bool ExpandedView() const;
    QString LoadSettings();
    void SaveSettings();
    void LoadPortList();
    void OpenStartupPort(const QString& savedPortName);
    void AppendTrafficLine(QPlainTextEdit& pane, const std::uint8_t* bytes);

    QString PanelText(int panel) const;
    void SetPanelText(int panel, const QString& text);

    // Timer1 clears status panel 1 (core::kTransientStatusTime), Timer2 is the presence tick
    // (core::kPresenceTickInterval), Timer3 the one-shot auto-write (core::kAutoWriteDelay).
    QTimer* Timer1 = nullptr;
    QTimer* Timer2 = nullptr;
    QTimer* Timer3 = nullptr;

    // Working state, in its order of declaration.
    std::uint8_t TxBuffer[quorvix::core::kTxBufferSize] = {};
    std::uint8_t RxBuffer[quorvix::core::kRxBufferSize] = {};
    std::int32_t NetIdValue = 0;
    std::uint64_t NodeIdValue = 0;
    std::uint8_t ProbePattern[quorvix::protocol::kProbePatternSize] = {};
    std::int32_t FreqKHz = 0;
    // DeviceFound, RtsTicks, WrittenSinceFound, MissCount and HitCount.
    quorvix::protocol::PresenceMonitor Presence;

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class TransactionScope;
    friend class WindowWaits;
    friend class TrafficPanes;

    void layoutClientArea();
    void beep(quorvix::app::Beep kind);
    void box(quorvix::app::BoxKind kind, const QString& text, const QString& caption);
    void enterBusyState();
    void leaveBusyState();
    void runPortPick();
    // With --log FILE: the write-ahead unit-start record before the frame goes out. False when the log
    // could not take it (the reason is on stderr and in *error): the frame must then not go out.
    bool RecordWriteStart(QString* error);
    // With --log FILE: records a good write of these parameters in the production log before it is reported.
    void RecordGoodWrite(const quorvix::core::ModuleParameters& written);
    // Ends the window's session in the production log with its batch-end record, when the window closes.
    void EndProductionLog();
    // After a good write that advanced the NODE ID: the settings file is saved as the close saves it, so
    // that a crash, a kill or a power cut cannot send the next start back to a NODE ID already written.
    // A failed save does not stop the operator: panel 1 and stderr tell why, and the close still saves.
    void SaveAdvancedNodeId();
    void reportOpenFailure(const QString& name);
    void showPortToolTip();
    // Paints the window once into an image before it is first shown: the style sheet, the fonts and
    // their glyphs are then loaded, and the first paint after show() no longer holds up the first
    // presence tick. Run inside the wait after the start-up open, where the event loop idles.
    void prepareFirstPaint();

    std::unique_ptr<Ui::TForm1> ui;
    quorvix::app::FormEnvironment env;
    QLabel* panels[4] = {};

    // Re-entrancy guards: waits run the event loop, so ticks, picks and the close can arrive inside an
    // exchange or inside an opening of the port.
    int transactionDepth = 0;
    bool opening = false;
    bool pickPending = false;
    bool closed = false;
    bool centred = false;
    bool firstPaintPrepared = false;

    std::unique_ptr<quorvix::production::WindowLogSession> productionLog;
    QString openPortName;
    QElapsedTimer writeClock;
    bool sessionEnding = false;
    // Where LoadSettings and SaveSettings find the settings file, chosen once before the load.
    quorvix::settings::SettingsLocation settingsLocation;
};

// The one main window of the program, set while it exists.
extern TForm1* Form1;
