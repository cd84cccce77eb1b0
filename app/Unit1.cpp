#include "app/Unit1.h"

#include "app/DesktopIdentity.h"
#include "app/PortHandle.h"
#include "app/Toolkit.h"
#include "core/Exchange.h"
#include "production/WindowLogSession.h"
#include "protocol/NumberText.h"
#include "protocol/ParameterBlock.h"
#include "protocol/PresenceMonitor.h"
#include "protocol/WriteInputs.h"
#include "serial/PortDiscovery.h"
#include "settings/ProfileFile.h"
#include "settings/SettingsKeys.h"
#include "ui_Unit1.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>

using quorvix::app::Beep;
using quorvix::app::BoxKind;
using quorvix::app::errorReport;
using quorvix::app::SetItemIndex;
using quorvix::app::SetTimerEnabled;
using quorvix::app::ToolkitError;
namespace core = quorvix::core;
namespace protocol = quorvix::protocol;
namespace settings = quorvix::settings;

TForm1* Form1 = nullptr;

namespace {

constexpr int kClientWidth = 405;
constexpr int kClientHeight = 342;
constexpr int kContentWidth = 627;
constexpr int kStatusBarHeight = 24;
constexpr int kPanelWidths[4] = {80, 100, 95, 50};
constexpr int kExpandedThreshold = 500;
constexpr int kNormalOuterWidth = 414;
constexpr int kExpandedOuterWidth = 647;

std::uint32_t waitMs(std::chrono::milliseconds wait) {
    return static_cast<std::uint32_t>(wait.count());
}

// The system's millisecond tick count: it wraps every 2^32 ms, and waits take differences modulo 2^32.
std::uint32_t tickCount() {
    using namespace std::chrono;
    return static_cast<std::uint32_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

QChar decimalSeparator() {
    return QLocale().decimalPoint().at(0);
}

// The window's faces are Windows fonts; map them to installed faces with the same look. Liberation Sans
// has Arial's widths; at the sizes the window's style sheet sets, every label fits the rectangle the
// design gives it, so labels keep their design geometry and never run into a neighbour.
void installFontSubstitutions() {
    QFont::insertSubstitutions(QStringLiteral("宋体"),
                               {QStringLiteral("AR PL UMing CN"), QStringLiteral("SimSun")});
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                               {QStringLiteral("Microsoft Sans Serif"), QStringLiteral("Liberation Sans"),
                                QStringLiteral("DejaVu Sans Condensed"), QStringLiteral("DejaVu Sans")});
}

QByteArray toProfileBytes(const QString& text) {
    return text.toLocal8Bit();
}
QString fromProfileBytes(const QByteArray& bytes) {
    return QString::fromLocal8Bit(bytes);
}

} // namespace

// Marks a write or read as running: the two buttons are disabled and the presence probe stopped until
// the scope ends, whichever way it is left.
class TransactionScope {
public:
    explicit TransactionScope(TForm1& form, Ui::TForm1& ui) : m_form(form), m_ui(ui) {
        ++m_form.transactionDepth;
        m_ui.Button1->setEnabled(false);
        m_ui.Button2->setEnabled(false);
        SetTimerEnabled(*m_form.Timer2, false);
    }
    ~TransactionScope() {
        --m_form.transactionDepth;
        m_ui.Button1->setEnabled(true);
        m_ui.Button2->setEnabled(true);
        if (!m_form.closed)
            SetTimerEnabled(*m_form.Timer2, true);
    }
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;

private:
    TForm1& m_form;
    Ui::TForm1& m_ui;
};

// The window's waits for the exchange core: each is a DelayMs, which runs the event loop for the whole
// length of the wait. Once the window has closed inside one, the exchange is to stop.
class WindowWaits final : public core::Waits {
public:
    explicit WindowWaits(TForm1& form) : m_form(form) {}
    bool wait(std::chrono::milliseconds limit, const core::PortSlot&, std::uint32_t) override {
        m_form.DelayMs(waitMs(limit));
        return !m_form.closed;
    }

private:
    TForm1& m_form;
};

// Shows an exchange's traffic: a write frame without its command byte in the TX pane (a read request is
// not shown), the bytes read in the RX pane, and starts the clear timer of status panel 1 when they have
// been read.
class TrafficPanes final : public core::ExchangeObserver {
public:
    TrafficPanes(TForm1& form, Ui::TForm1& ui, bool showSent)
        : m_form(form), m_ui(ui), m_showSent(showSent) {}
    void sent(std::span<const std::uint8_t> bytes) override {
        if (m_showSent)
            m_form.AppendTrafficLine(*m_ui.Memo1, bytes.data() + 1);
    }
    void received(const std::uint8_t* rx, std::uint32_t) override {
        SetTimerEnabled(*m_form.Timer1, true);
        m_form.AppendTrafficLine(*m_ui.Memo2, rx);
    }

private:
    TForm1& m_form;
    Ui::TForm1& m_ui;
    bool m_showSent;
};

TForm1::TForm1(const quorvix::app::FormEnvironment& environment, QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TForm1>()), env(environment) {
    installFontSubstitutions();
    // Before the controls exist: set on a built window, the flags re-parent it, and every control then
    // lays itself out again with freshly loaded fonts, all before the port is opened.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    ui->setupUi(this);
    setFixedSize(kClientWidth, kClientHeight);
    // The program's icon, set on the application at start-up, is every window's; it is read only once.
    if (QGuiApplication::windowIcon().isNull())
        setWindowIcon(quorvix::app::applicationIcon());

    panels[0] = ui->StatusPanel0;
    panels[1] = ui->StatusPanel1;
    panels[2] = ui->StatusPanel2;
    panels[3] = ui->StatusPanel3;
    ui->StatusBar1->setFont(QGuiApplication::font());
    ui->Content->setFixedSize(kContentWidth, kClientHeight);
    connect(ui->HorzScrollBar, &QScrollBar::valueChanged, this,
            [this](int value) { ui->Content->move(-value, 0); });
    ui->Label15->installEventFilter(this);

    connect(ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(ui->Button2, &QPushButton::clicked, this, &TForm1::Button2Click);
    connect(ui->SetupBox, &QComboBox::activated, this, &TForm1::SetupBoxChange);
    connect(ui->SetupBox, &QComboBox::currentIndexChanged, this, &TForm1::showPortToolTip);

    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    Timer1->setInterval(core::kTransientStatusTime);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    Timer2 = new QTimer(this);
    Timer2->setObjectName(QStringLiteral("Timer2"));
    Timer2->setInterval(core::kPresenceTickInterval);
    Timer2->setTimerType(Qt::PreciseTimer);
    connect(Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
    Timer3 = new QTimer(this);
    Timer3->setObjectName(QStringLiteral("Timer3"));
    Timer3->setInterval(core::kAutoWriteDelay);
    connect(Timer3, &QTimer::timeout, this, &TForm1::Timer3Timer);
    layoutClientArea();

    // Construction order.
    SetTimerEnabled(*Timer2, true);
    settingsLocation = settings::chooseSettingsLocation(
        env.settingsDirectory(), env.userSettingsDirectory ? env.userSettingsDirectory() : QString());
    const QString savedPortName = LoadSettings();
    ui->AutoWrite->setChecked(false);
    Presence.WrittenSinceFound = 0;
    FreqKHz = 434000;
    LoadPortList();
    OpenStartupPort(savedPortName);
    protocol::fillProbePattern(ProbePattern);
    if (!env.productionLog.isEmpty()) {
        productionLog = std::make_unique<quorvix::production::WindowLogSession>();
        QString error;
        if (!productionLog->open(env.productionLog, QStringLiteral("quorvix"), &error))
            std::fprintf(stderr, "quorvix: %s\n", qPrintable(error));
    }
}

TForm1::~TForm1() {
    closed = true;
    if (Form1 == this)
        Form1 = nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Window, status bar and views

void TForm1::layoutClientArea() {
    const int w = width();
    const int h = height();
    QScrollBar* bar = ui->HorzScrollBar;
    const bool needBar = w < kContentWidth;
    const int barHeight = needBar ? bar->sizeHint().height() : 0;
    bar->setVisible(needBar);
    bar->setGeometry(0, h - barHeight, w, barHeight);
    bar->setRange(0, needBar ? kContentWidth - w : 0);
    bar->setPageStep(w);
    bar->setSingleStep(8);

    const int statusTop = h - barHeight - kStatusBarHeight;
    ui->StatusBar1->setGeometry(0, statusTop, w, kStatusBarHeight);
    int left = 0;
    for (int i = 0; i < 4; ++i) {
        const int panelWidth = i == 3 ? std::max(0, w - left) : kPanelWidths[i];
        panels[i]->setGeometry(left, 0, panelWidth, kStatusBarHeight);
        left += panelWidth;
    }
    ui->ClientView->setGeometry(0, 0, w, statusTop);
    ui->Content->move(needBar ? -bar->value() : 0, 0);
}

void TForm1::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutClientArea();
}

void TForm1::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!centred) {
        centred = true;
        if (const QScreen* display = screen()) {
            const QRect area = display->availableGeometry();
            const QRect frame = frameGeometry();
            move(area.center() - QPoint(frame.width() / 2, frame.height() / 2));
        }
    }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui->Label15 && event->type() == QEvent::MouseButtonDblClick) {
        Label15DblClick();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

QString TForm1::PanelText(int panel) const {
    return panels[panel]->text();
}

// A panel keeps its width; a text longer than that shows whole in the panel's tooltip.
void TForm1::SetPanelText(int panel, const QString& text) {
    panels[panel]->setText(text);
    panels[panel]->setToolTip(text.trimmed().isEmpty() ? QString() : text);
}

bool TForm1::ExpandedView() const {
    return frameGeometry().width() >= kExpandedThreshold;
}

void TForm1::Label15DblClick() {
    const int outer = frameGeometry().width();
    const int frameExtra = outer - width();
    const int target = outer >= kExpandedThreshold ? kNormalOuterWidth : kExpandedOuterWidth;
    setFixedWidth(target - frameExtra);
}

void TForm1::ShowTransientStatus(const QString& text) {
    SetPanelText(1, text);
    SetTimerEnabled(*Timer1, true);
}

void TForm1::Timer1Timer() {
    SetTimerEnabled(*Timer1, false);
    SetPanelText(1, QString());
}

void TForm1::AppendTrafficLine(QPlainTextEdit& pane, const std::uint8_t* bytes) {
    pane.clear();
    pane.appendPlainText(protocol::trafficLine(bytes));
}

// Once the window has closed, an exchange that was interrupted inside a wait runs out against the
// closed port as a failed one; it makes no sound and shows no box any more.
void TForm1::beep(Beep kind) {
    if (!closed)
        env.feedback->beep(kind);
}

void TForm1::box(BoxKind kind, const QString& text, const QString& caption) {
    if (!closed)
        env.feedback->messageBox(kind, text, caption);
}

// ---------------------------------------------------------------------------------------------------
// Port

void TForm1::DelayMs(std::uint32_t ms) {
    const std::uint32_t start = tickCount();
    for (;;) {
        const std::uint32_t elapsed = tickCount() - start;
        if (elapsed >= ms || closed)
            return;
        // Sleep in the event loop until the next event or the deadline: every event that arrives is
        // handled during the wait, and the processor is not kept busy.
        QEventLoop loop;
        bool deadline = false;
        QTimer::singleShot(std::chrono::milliseconds(ms - elapsed), Qt::PreciseTimer, &loop, [&] {
            deadline = true;
            loop.quit();
        });
        loop.exec();
        if (!deadline && tickCount() - start < ms)
            return; // the application is quitting: every event loop has been told to end
    }
}

void TForm1::OpenPort(const QString& name) {
    struct OpeningScope {
        bool& flag;
        bool previous;
        explicit OpeningScope(bool& f) : flag(f), previous(f) { flag = true; }
        ~OpeningScope() { flag = previous; }
    } openingScope(opening);

    SetPanelText(2, QString());
    SetPanelText(3, QString());
    SetTimerEnabled(*Timer2, false);
    DelayMs(waitMs(core::kOpenWaitBefore));
    // Closed inside the wait: the port was closed with the window and stays closed.
    if (closed)
        return;
    OpenPortHandle(*env.ports, name);
    openPortName = name;
    if (!PortIsOpen()) {
        if (env.openFailureReason)
            reportOpenFailure(name);
        beep(Beep::Error);
        box(BoxKind::Application, QStringLiteral("open serial port error!!"), QStringLiteral("Err"));
        return;
    }
    if (!PortHandle->applyLineSettings()) {
        beep(Beep::Error);
        box(BoxKind::Application, QStringLiteral("serial port setup error!!"), QStringLiteral("Err"));
    }
    if (!firstPaintPrepared && !isVisible()) {
        firstPaintPrepared = true;
        QTimer::singleShot(0, this, &TForm1::prepareFirstPaint);
    }
    DelayMs(waitMs(core::kOpenWaitAfter));
    if (!closed)
        SetTimerEnabled(*Timer2, true);
}

void TForm1::prepareFirstPaint() {
    if (closed || isVisible())
        return;
    QImage image(size(), QImage::Format_ARGB32_Premultiplied);
    render(&image);
}

void TForm1::LoadPortList() {
    // One walk of the system's devices gives the names and every tooltip.
    const QList<quorvix::serial::PortFacts> system =
        env.systemPorts ? env.systemPorts() : QList<quorvix::serial::PortFacts>();
    ui->SetupBox->clear();
    ui->SetupBox->addItems(quorvix::serial::sortPortNames(
        quorvix::serial::mergePortNames(quorvix::serial::portNames(system), env.extraPorts)));
    // Each entry keeps its name; its tooltip tells two adapters of the same kind apart.
    for (int i = 0; i < ui->SetupBox->count(); ++i) {
        const QString name = ui->SetupBox->itemText(i);
        const QString facts = env.portDescription ? env.portDescription(name, system) : QString();
        ui->SetupBox->setItemData(i, facts.isEmpty() ? name : name + QLatin1Char('\n') + facts,
                                  Qt::ToolTipRole);
    }
    showPortToolTip();
}

// The list keeps its width; the chosen entry's whole name and facts show in its tooltip.
void TForm1::showPortToolTip() {
    const int index = ui->SetupBox->currentIndex();
    ui->SetupBox->setToolTip(index < 0 ? QString()
                                       : ui->SetupBox->itemData(index, Qt::ToolTipRole).toString());
}

// The box says only that the open failed; the reason, from the system, goes to the terminal.
void TForm1::reportOpenFailure(const QString& name) {
    const QString reason = env.openFailureReason(name);
    if (!reason.isEmpty())
        qWarning().noquote() << QStringLiteral("Cannot open serial port %1:").arg(name) << reason;
}

void TForm1::OpenStartupPort(const QString& savedPortName) {
    QComboBox& list = *ui->SetupBox;
    if (list.count() == 0) {
        SetItemIndex(list, -1);
        beep(Beep::Error);
        box(BoxKind::Application, QStringLiteral("Couldn't find serial port!!"), QStringLiteral("Err"));
        return;
    }
    int chosen = 0;
    for (int i = 0; i < list.count(); ++i) {
        if (list.itemText(i) == savedPortName) {
            chosen = i;
            break;
        }
    }
    SetItemIndex(list, chosen);
    const QString name = list.currentText();
    OpenPort(name);
    if (PortIsOpen()) {
        SetPanelText(0, name + QStringLiteral(" Opened"));
        SetRts();
        Presence.RtsTicks = 0;
    }
}

void TForm1::SetupBoxChange() {
    // A pick that arrives while a port is being opened (inside that opening's waits) is carried out
    // once the running opening has finished, so that two openings never interleave. Only the newest
    // pick matters: it is read from the list when its turn comes.
    if (opening) {
        pickPending = true;
        return;
    }
    runPortPick();
}

void TForm1::runPortPick() {
    do {
        pickPending = false;
        ClosePort();
        SetPanelText(0, QStringLiteral(" "));
        const QString name = ui->SetupBox->currentText();
        OpenPort(name);
        if (PortIsOpen()) {
            SetPanelText(0, name + QStringLiteral(" Opened"));
            SetRts();
            Presence.RtsTicks = 0;
        }
    } while (pickPending && !closed);
}

// ---------------------------------------------------------------------------------------------------
// Presence monitor

void TForm1::Timer2Timer() {
    // Nothing on a closed port, nor on a tick that found a flood and purged it.
    const std::optional<protocol::TickActions> tick =
        core::presenceTick(PortHandle, ProbePattern, Presence, ui->AutoWrite->isChecked());
    if (!tick)
        return;
    const protocol::TickActions& actions = *tick;
    if (actions.showFoundTexts) {
        SetPanelText(2, QString::fromLatin1(protocol::kFoundText));
        SetPanelText(3, QString::fromLatin1(protocol::kModelText));
    }
    if (actions.clearFoundTexts) {
        SetPanelText(2, QString());
        SetPanelText(3, QString());
    }
    if (actions.armAutoWrite)
        SetTimerEnabled(*Timer3, true);
    if (actions.rts == protocol::RtsAction::Raise)
        SetRts();
    else if (actions.rts == protocol::RtsAction::Lower)
        ClearRts();
}

void TForm1::Timer3Timer() {
    SetTimerEnabled(*Timer3, false);
    // A write or read is already running (this tick was handled inside one of its waits): no nested
    // write. The module is still unwritten, so the next answered presence tick arms the timer again.
    if (transactionDepth > 0)
        return;
    WriteParameters();
}

// ---------------------------------------------------------------------------------------------------
// Write

void TForm1::Button1Click() {
    WriteParameters();
}

void TForm1::WriteParameters() {
    const bool expanded = ExpandedView();
    if (!expanded && !PortIsOpen()) {
        beep(Beep::Error);
        box(BoxKind::Application, QStringLiteral("Couldn't find serial port!!"), QStringLiteral("Err"));
        return;
    }
    if (!expanded && !Presence.found()) {
        beep(Beep::Error);
        if (ui->AutoWrite->isChecked())
            ShowTransientStatus(QStringLiteral("write Error!!"));
        else
            box(BoxKind::Application, QStringLiteral("not found device!!!"), QStringLiteral("Error"));
        return;
    }

    TransactionScope busy(*this, *ui);
    writeClock.start();
    // A close inside this wait closes the port as well, so the write goes on to fail at its send below.
    WindowWaits waits(*this);
    core::settleAndPurge(PortHandle, waits, core::kWritePurgeWait);

    const std::optional<protocol::InputError> error =
        protocol::checkWriteInputs(ui->NetID_BOX->text(), ui->NodeID_BOX->text(), ui->Freq_Box->text(),
                                   decimalSeparator(), NetIdValue, NodeIdValue, FreqKHz);
    if (error) {
        beep(Beep::Error);
        switch (*error) {
        case protocol::InputError::NetIdNotInteger:
        case protocol::InputError::NetIdOutOfRange:
            box(BoxKind::Ownerless, QStringLiteral("NetID intput error!!"), QStringLiteral("Err"));
            break;
        case protocol::InputError::NodeIdBadCharacter:
        case protocol::InputError::NodeIdOutOfRange:
            box(BoxKind::Ownerless, QStringLiteral("NodeID intput error!!"), QStringLiteral("Err"));
            break;
        case protocol::InputError::FreqNotANumber:
            box(BoxKind::Ownerless, QStringLiteral("Freq input Error!!!!"), QStringLiteral("Err"));
            break;
        case protocol::InputError::FreqOutOfRange:
            box(BoxKind::Application, QStringLiteral("Freq input Error!!"), QStringLiteral("Error"));
            break;
        }
        return;
    }

    // One value from here on: the frame, the write-ahead record and the unit record all say the same,
    // whatever the lists show by the time the echo is in.
    const quorvix::core::ModuleParameters parameters = FormParameters();
    BuildWriteFrame(parameters);
    // With --log, no module is written without a record that names its NODE ID: a log that cannot take
    // the record stops the write before the frame, which then ends as a failed one.
    QString logError;
    if (!RecordWriteStart(&logError)) {
        ShowTransientStatus(QStringLiteral(" write Error!!"));
        beep(Beep::Error);
        if (!ui->AutoWrite->isChecked())
            box(BoxKind::Application, logError, QStringLiteral("Error"));
        return;
    }
    const bool echoGood = SendWriteFrame(parameters);
    // The window was closed inside a wait: the settings are saved and the port is closed. The write ends
    // as a failed one that tells no one and starts no timer again.
    if (closed)
        return;
    if (echoGood) {
        SetTimerEnabled(*Timer2, true);
        beep(Beep::Warning);
        ShowTransientStatus(QStringLiteral(" write succeed!!"));
        Presence.WrittenSinceFound = 1;
        if (ui->AddOne_Box->isChecked()) {
            NodeIdValue = protocol::nextNodeId(NodeIdValue);
            ui->NodeID_BOX->setText(protocol::nodeIdText(NodeIdValue));
            SaveAdvancedNodeId();
        }
    } else {
        ShowTransientStatus(QStringLiteral(" write Error!!"));
        beep(Beep::Error);
        if (!ui->AutoWrite->isChecked())
            box(BoxKind::Application, QStringLiteral("write Error!!"), QStringLiteral("Error"));
    }
}

quorvix::core::ModuleParameters TForm1::FormParameters() const {
    quorvix::core::ModuleParameters parameters;
    parameters.freqKHz = FreqKHz;
    parameters.airRate = ui->Rf_Rate_Box->currentIndex();
    parameters.power = ui->Pow_Amp->currentIndex();
    parameters.uartRate = ui->Series_Rate_Box->currentIndex();
    parameters.parity = ui->Series_Parity->currentIndex();
    parameters.netId = static_cast<std::uint32_t>(NetIdValue);
    parameters.nodeId = NodeIdValue;
    return parameters;
}

void TForm1::BuildWriteFrame(const quorvix::core::ModuleParameters& parameters) {
    quorvix::core::buildWriteFrame(TxBuffer, parameters);
}

bool TForm1::SendWriteFrame(const quorvix::core::ModuleParameters& parameters) {
    WindowWaits waits(*this);
    TrafficPanes panes(*this, *ui, true);
    if (!core::exchangeWriteFrame(PortHandle, TxBuffer, RxBuffer, waits, &panes).good)
        return false;
    RecordGoodWrite(parameters);
    SetPanelText(1, QStringLiteral(" write succeed!!"));
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Read

void TForm1::Button2Click() {
    if (!PortIsOpen()) {
        beep(Beep::Error);
        box(BoxKind::Application, QStringLiteral("Couldn't find serial port!!"), QStringLiteral("Err"));
        return;
    }
    if (!Presence.found()) {
        beep(Beep::Error);
        box(BoxKind::Application, QStringLiteral("not found device!!!"), QStringLiteral("Error"));
        return;
    }
    TransactionScope busy(*this, *ui);
    WindowWaits waits(*this);
    core::settleAndPurge(PortHandle, waits, core::kReadPurgeWait);
    SendReadRequest();
    // Closed inside a wait: RxBuffer may still hold an earlier reply, which must not be taken, and the
    // probe must stay stopped.
    if (closed)
        return;
    if (ParseReadReply()) {
        SetTimerEnabled(*Timer2, true);
        SetPanelText(1, QStringLiteral(" read succeed!!"));
        beep(Beep::Warning);
    } else {
        SetTimerEnabled(*Timer2, true);
        SetPanelText(1, QStringLiteral(" read Error!!"));
        beep(Beep::Error);
        box(BoxKind::Application, QStringLiteral("read Error!!"), QStringLiteral("Error"));
    }
}

void TForm1::SendReadRequest() {
    WindowWaits waits(*this);
    TrafficPanes panes(*this, *ui, false);
    core::exchangeReadRequest(PortHandle, TxBuffer, RxBuffer, waits, &panes);
}

bool TForm1::ParseReadReply() {
    // The member takes the reply's frequency as soon as the end marker is right, also when the
    // frequency is then refused (no control changes in that case).
    if (RxBuffer[protocol::kEndMarkerOffset] != protocol::kEndMarker)
        return false;
    FreqKHz = protocol::blockFreqKHz(RxBuffer);
    const std::optional<quorvix::core::ModuleParameters> held = quorvix::core::parametersFromReply(RxBuffer);
    if (!held)
        return false;
    ui->Freq_Box->setText(protocol::floatToText(held->freqKHz * 0.001, decimalSeparator()));
    // A list whose byte was no digit it takes keeps its selection.
    const auto select = [](QComboBox& list, int index) {
        if (index >= 0)
            SetItemIndex(list, index);
    };
    select(*ui->Rf_Rate_Box, held->airRate);
    select(*ui->Pow_Amp, held->power);
    select(*ui->Series_Rate_Box, held->uartRate);
    select(*ui->Series_Parity, held->parity);
    NetIdValue = static_cast<std::int32_t>(held->netId);
    ui->NetID_BOX->setText(QString::number(held->netId));
    ui->NodeID_BOX->setText(protocol::nodeIdText(held->nodeId));
    return true;
}

// ---------------------------------------------------------------------------------------------------
// Settings and closing

QString TForm1::LoadSettings() {
    settings::ProfileFile file(settingsLocation.filePath);
    // A file that cannot be read reads as empty (and is then never replaced by a save).
    if (!settings::loadSettingsFile(settingsLocation, file))
        quorvix::app::printError(file.errorString());
    // The section under its GB2312 name, or under its UTF-8 name in a file an editor re-saved.
    const QByteArray section = settings::windowSection(file.text());
    const auto read = [&](const settings::SettingsKey& key) {
        return fromProfileBytes(file.value(section, key.nameBytes(), key.valueWhenMissingBytes()));
    };
    const QString savedPortName = read(settings::kKeySetupBox);
    ui->Freq_Box->setText(read(settings::kKeyFrqBox));
    SetItemIndex(*ui->Rf_Rate_Box, quorvix::app::StrToInt(read(settings::kKeyRfRate)));
    SetItemIndex(*ui->Pow_Amp, quorvix::app::StrToInt(read(settings::kKeyPowAmp)));
    ui->NetID_BOX->setText(read(settings::kKeyNetID));
    ui->NodeID_BOX->setText(read(settings::kKeyNodeID));
    SetItemIndex(*ui->Series_Rate_Box, quorvix::app::StrToInt(read(settings::kKeySeriesRate)));
    SetItemIndex(*ui->Series_Parity, quorvix::app::StrToInt(read(settings::kKeySeriesParity)));
    return savedPortName;
}

void TForm1::SaveSettings() {
    const QString port = PortIsOpen() ? ui->SetupBox->currentText() : QStringLiteral("COM1");
    const auto index = [](const QComboBox* list) { return QByteArray::number(list->currentIndex()); };
    const settings::ProfileFile::KeyValues values{
        {settings::kKeySetupBox.nameBytes(), toProfileBytes(port)},
        {settings::kKeyFrqBox.nameBytes(), toProfileBytes(ui->Freq_Box->text())},
        {settings::kKeyRfRate.nameBytes(), index(ui->Rf_Rate_Box)},
        {settings::kKeyPowAmp.nameBytes(), index(ui->Pow_Amp)},
        {settings::kKeyNetID.nameBytes(), toProfileBytes(ui->NetID_BOX->text())},
        {settings::kKeyNodeID.nameBytes(), toProfileBytes(ui->NodeID_BOX->text())},
        {settings::kKeySeriesRate.nameBytes(), index(ui->Series_Rate_Box)},
        {settings::kKeySeriesParity.nameBytes(), index(ui->Series_Parity)},
    };
    QString reason;
    if (!settings::saveWindowSettings(settingsLocation, values, &reason))
        throw ToolkitError(QStringLiteral("Unable to write to %1").arg(settingsLocation.filePath), reason);
}

void TForm1::SaveAdvancedNodeId() {
    try {
        SaveSettings();
    } catch (const ToolkitError& error) {
        quorvix::app::printError(errorReport(error));
        // The write itself succeeded, and the panel still says so first; the reason stays (in the panel's
        // tooltip) until the next result replaces it.
        SetPanelText(
            1, QStringLiteral(" write succeed!! The settings were not saved: %1").arg(errorReport(error)));
        SetTimerEnabled(*Timer1, false);
    }
}

void TForm1::FormClose() {
    SaveSettings();
    ClosePort();
}

void TForm1::closeEvent(QCloseEvent* event) {
    event->ignore();
    try {
        FormClose();
    } catch (const ToolkitError& error) {
        quorvix::app::printError(errorReport(error));
        if (!sessionEnding) {
            // The save failed: the close is abandoned, the window stays open with its port open.
            env.feedback->errorBox(error.message());
            return;
        }
        // The session is ending, so the program ends all the same; the file keeps its old text.
        quorvix::app::printError(
            QStringLiteral("the session is ending: closing without saving the settings"));
        ClosePort();
    }
    closed = true;
    EndProductionLog();
    SetTimerEnabled(*Timer1, false);
    SetTimerEnabled(*Timer2, false);
    SetTimerEnabled(*Timer3, false);
    event->accept();
}

void TForm1::EndSession() {
    sessionEnding = true;
    if (!closed)
        close();
    if (!closed) {
        // A close already under way, waiting in its error box, holds the window: end without it.
        closed = true;
        EndProductionLog();
        SetTimerEnabled(*Timer1, false);
        SetTimerEnabled(*Timer2, false);
        SetTimerEnabled(*Timer3, false);
        ClosePort();
    }
    // Also ends the loops of any box or wait that is up, so the program does not wait for an answer.
    QCoreApplication::exit(0);
}

// ---------------------------------------------------------------------------------------------------
// Production log

bool TForm1::RecordWriteStart(QString* error) {
    // Closed inside the settle: the port is closed, no frame can go out, so there is nothing to record.
    if (!productionLog || closed)
        return true;
    if (productionLog->recordStart(openPortName, NodeIdValue, error))
        return true;
    std::fprintf(stderr, "quorvix: %s\n", qPrintable(*error));
    return false;
}

void TForm1::EndProductionLog() {
    if (!productionLog)
        return;
    QString error;
    if (!productionLog->close(&error))
        std::fprintf(stderr,
                     "quorvix: the production log's batch-end record could not be written: %s; every write "
                     "has its record, only the session's end is missing\n",
                     qPrintable(error));
}

void TForm1::RecordGoodWrite(const quorvix::core::ModuleParameters& written) {
    if (!productionLog)
        return;
    QString error;
    if (!productionLog->recordWrite(openPortName, written, writeClock.elapsed(), &error)) {
        std::fprintf(stderr, "quorvix: %s\n", qPrintable(error));
        box(BoxKind::Application, error, QStringLiteral("Error"));
    }
}
