/*
 * Runs a production batch from one window: a setup page gathers the choices, and a run page shows
 * one tile per port. startBatch turns the fields into a plan, opens the ledger and a session on
 * it, and hands control to the session's engine. From then on the engine's signals drive the
 * tiles, the header and the totals, until its finished signal unlocks the setup again. session_,
 * plan_, running_ and idsLeft_ are the state these steps share. A session whose after-unit hook is
 * still busy outlives its batch, so ending a batch and settling it are two separate steps.
 */
#include "app/ProductionWindow.h"
#include "protocol/NodeIdText.h"

#include "app/ElidedLabel.h"
#include "app/PortTile.h"
#include "app/Toolkit.h"
#include "production/NameText.h"
#include "protocol/WriteInputs.h"
#include "serial/PortDiscovery.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace quorvix::app {

using namespace quorvix::production;

namespace {

// The row's text also carries a nickname and facts, so the bare port name is kept under this role
// and planFromSetup reads the picks from there.
constexpr int kNameRole = Qt::UserRole;

// A version set on the application wins; the built-in text is used only when that one is empty.
QString versionText() {
    const QString version = QCoreApplication::applicationVersion();
#ifdef QUORVIX_VERSION
    return version.isEmpty() ? QStringLiteral(QUORVIX_VERSION) : version;
#else
    return version.isEmpty() ? QStringLiteral("1.0.0") : version;
#endif
}

// Runs parallel to core::kFieldNames by index, so both must keep the same order. The last entry
// has to stay the NODE ID, because loadProfile treats the last index as the value that does not
// come from the profile.
const char* const kFieldLabels[] = {"RF frequency", "Air rate", "Output power", "Serial rate",
                                    "Parity",       "NET ID",   "NODE ID"};

// Drops the part of a second and lets the hours grow past two digits instead of wrapping into
// days: 3,725,999 ms gives 3725 s and so 01:02:05, and 100 hours give 100:00:00.
QString hms(qint64 ms) {
    const qint64 s = ms / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600, 2, 10, QLatin1Char('0'))
        .arg((s / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

// The serial back end as the batch uses it, remembering which names it could not open, so that the
// tile of a busy port says so.
class RememberingBackend : public serial::PortBackend {
public:
    // Keeps only a reference, so the wrapped back end must outlive this object.
    explicit RememberingBackend(serial::PortBackend& inner) : inner_(inner) {}
    // Passes the inner result on unchanged, null included, so the caller still sees the failure
    // itself; the name is noted on the side.
    std::unique_ptr<serial::PortDevice> open(const QString& name) override {
        std::unique_ptr<serial::PortDevice> device = inner_.open(name);
        if (!device)
            refused_ << name;
        return device;
    }
    QStringList refused() const { return refused_; }

private:
    serial::PortBackend& inner_;
    QStringList refused_;
};

// Builds both pages first, because the profile preview and the totals write into their widgets.
// The order of the addWidget calls fixes the page numbers used elsewhere: 0 is the setup, 1 is the
// run page.
ProductionWindow::ProductionWindow(const FormEnvironment& environment, const ProductionOptions& options,
                                   QWidget* parent)
    : QWidget(parent), environment_(environment), options_(options), resumeNext_(options.resume) {
    setWindowTitle(QStringLiteral("%1: production").arg(QLatin1String(kApplicationTitle)));
    setObjectName(QStringLiteral("ProductionWindow"));

    pages_ = new QStackedWidget(this);
    pages_->setObjectName(QStringLiteral("Pages"));
    pages_->addWidget(buildSetupPage());
    pages_->addWidget(buildRunPage());

    setupButton_ = new QPushButton(QStringLiteral("Set-&up"), this);
    setupButton_->setObjectName(QStringLiteral("SetupButton"));
    startButton_ = new QPushButton(QStringLiteral("&Start"), this);
    startButton_->setObjectName(QStringLiteral("StartButton"));
    stopButton_ = new QPushButton(QStringLiteral("S&top"), this);
    stopButton_->setObjectName(QStringLiteral("StopButton"));
    stopButton_->setEnabled(false);
    openLogFolderButton_ = new QPushButton(QStringLiteral("Open log &folder"), this);
    openLogFolderButton_->setObjectName(QStringLiteral("OpenLogFolderButton"));
    for (QPushButton* button : {setupButton_, startButton_, stopButton_, openLogFolderButton_})
        button->setAutoDefault(false);

    totalsLine_ = new ElidedLabel(Qt::ElideRight, this);
    totalsLine_->setObjectName(QStringLiteral("TotalsLine"));
    QFont totalsFont = totalsLine_->font();
    totalsFont.setBold(true);
    totalsFont.setPointSizeF(totalsFont.pointSizeF() * 1.15);
    totalsLine_->setFont(totalsFont);
    statusLine_ = new ElidedLabel(Qt::ElideRight, this);
    statusLine_->setObjectName(QStringLiteral("StatusLine"));

    auto* footerText = new QVBoxLayout;
    footerText->setSpacing(2);
    footerText->addWidget(totalsLine_);
    footerText->addWidget(statusLine_);
    auto* footer = new QHBoxLayout;
    footer->addLayout(footerText, 1);
    footer->addWidget(setupButton_);
    footer->addWidget(startButton_);
    footer->addWidget(stopButton_);
    footer->addWidget(openLogFolderButton_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(6);
    layout->addWidget(pages_, 1);
    layout->addLayout(footer);

    // From the setup page this leads to the run page only when there are tiles to show, that is
    // after a start got as far as a valid plan. From the run page it always leads back to the
    // setup.
    connect(setupButton_, &QPushButton::clicked, this,
            [this] { pages_->setCurrentIndex(pages_->currentIndex() == 0 && !tiles_.isEmpty() ? 1 : 0); });
    connect(startButton_, &QPushButton::clicked, this, [this] { startBatch(); });
    connect(stopButton_, &QPushButton::clicked, this, &ProductionWindow::stopBatch);
    connect(openLogFolderButton_, &QPushButton::clicked, this, &ProductionWindow::openLogFolder);

    // Ticks once a second so that the elapsed time and the hourly rate move between units.
    // startBatch starts it and finished stops it.
    clock_.setInterval(1000);
    connect(&clock_, &QTimer::timeout, this, &ProductionWindow::refreshTotals);

    // environment_.ports is dereferenced here, so it must be set before the window is made. Each
    // session gets a reference to this wrapper, which therefore has to outlive them all.
    backend_ = std::make_unique<RememberingBackend>(*environment_.ports);
    loadProfile();
    refreshTotals();
    statusLine_->setFullText(QStringLiteral("Set up the batch, then Start."));
    resize(1024, 600);
    // The zero timer runs the start from the event loop, after the constructor has returned, so
    // the creator can still connect to batchStarted and batchFinished first.
    if (options_.start)
        QTimer::singleShot(0, this, [this] { startBatch(); });
}

// The sessions refer to backend_, so they are destroyed here by hand, while it and the child
// widgets still exist and whatever order the members are declared in.
ProductionWindow::~ProductionWindow() {
    session_.reset();
    retired_.clear();
}

// Up to three tiles share one row, four make a square of two by two, five and six take three
// columns, and more take four. The result is at least 1 even for no tiles, because buildTiles
// divides by it.
int ProductionWindow::columnsFor(int tiles) {
    if (tiles <= 3)
        return std::max(tiles, 1);
    if (tiles == 4)
        return 2;
    if (tiles <= 6)
        return 3;
    return 4;
}

// Fills the fields from the options the window was given, so a batch described on the command line
// and one typed in go through the same widgets and the same checks in planFromSetup.
QWidget* ProductionWindow::buildSetupPage() {
    auto* page = new QWidget;
    setupPage_ = page;

    profilePath_ = new QLineEdit(options_.profilePath);
    profilePath_->setObjectName(QStringLiteral("ProfilePath"));
    profilePath_->setPlaceholderText(QStringLiteral("a JSON profile or a netsetup.ini"));
    auto* profileBrowse = new QPushButton(QStringLiteral("Browse…"));
    profileBrowse->setObjectName(QStringLiteral("ProfileBrowse"));
    profileBrowse->setAutoDefault(false);
    auto* profileRow = new QHBoxLayout;
    profileRow->addWidget(profilePath_, 1);
    profileRow->addWidget(profileBrowse);
    profileError_ = new QLabel;
    profileError_->setObjectName(QStringLiteral("ProfileError"));
    profileError_->setWordWrap(true);
    profileValues_ = new QGroupBox(QStringLiteral("Profile values (read-only)"));
    profileValues_->setObjectName(QStringLiteral("ProfileValues"));
    profileForm_ = new QFormLayout(profileValues_);
    // Each value label gets an object name made from its field name, by which loadProfile finds it
    // again. A label renamed here would silently keep its dash there.
    for (std::size_t i = 0; i < std::size(kFieldLabels); ++i) {
        auto* value = new QLabel(QStringLiteral("-"));
        value->setObjectName(QStringLiteral("ProfileValue_%1").arg(QLatin1String(core::kFieldNames[i])));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        profileForm_->addRow(QString::fromLatin1(kFieldLabels[i]), value);
    }

    portList_ = new QListWidget;
    portList_->setObjectName(QStringLiteral("PortList"));
    portList_->setAccessibleName(QStringLiteral("Ports"));

    nodeIdStart_ = new QLineEdit(options_.nodeIdStart);
    nodeIdStart_->setObjectName(QStringLiteral("NodeIdStart"));
    nodeIdStart_->setPlaceholderText(QStringLiteral("first NODE ID, hex"));
    nodeIdCount_ = new QLineEdit(options_.count);
    nodeIdCount_->setObjectName(QStringLiteral("NodeIdCount"));
    nodeIdCount_->setPlaceholderText(QStringLiteral("how many"));
    nodeIdEnd_ = new QLineEdit(options_.nodeIdEnd);
    nodeIdEnd_->setObjectName(QStringLiteral("NodeIdEnd"));
    nodeIdEnd_->setPlaceholderText(QStringLiteral("or the last NODE ID, hex"));
    auto* rangeRow = new QHBoxLayout;
    rangeRow->addWidget(nodeIdStart_, 2);
    rangeRow->addWidget(nodeIdCount_, 1);
    rangeRow->addWidget(nodeIdEnd_, 2);

    logPath_ = new QLineEdit(options_.logPath);
    logPath_->setObjectName(QStringLiteral("LogPath"));
    logPath_->setPlaceholderText(QStringLiteral("production.jsonl"));
    auto* logBrowse = new QPushButton(QStringLiteral("Browse…"));
    logBrowse->setObjectName(QStringLiteral("LogBrowse"));
    logBrowse->setAutoDefault(false);
    auto* logRow = new QHBoxLayout;
    logRow->addWidget(logPath_, 1);
    logRow->addWidget(logBrowse);

    operatorName_ = new QLineEdit(options_.operatorName);
    operatorName_->setObjectName(QStringLiteral("OperatorName"));
    station_ = new QLineEdit(options_.station);
    station_->setObjectName(QStringLiteral("StationName"));
    onUnit_ = new QLineEdit(options_.onUnit);
    onUnit_->setObjectName(QStringLiteral("OnUnitCommand"));
    onUnit_->setPlaceholderText(QStringLiteral("optional: a command run after each unit (labels, MES)"));
    passSound_ = new QCheckBox(QStringLiteral("A sound on every pass, too"));
    passSound_->setObjectName(QStringLiteral("PassSound"));
    passSound_->setChecked(options_.passSound);
    setupError_ = new QLabel;
    setupError_->setObjectName(QStringLiteral("SetupError"));
    setupError_->setWordWrap(true);
    // One palette with red text is made from the first error label and shared by both.
    QPalette warning = setupError_->palette();
    warning.setColor(QPalette::WindowText, QColor(0xc6, 0x28, 0x28));
    setupError_->setPalette(warning);
    profileError_->setPalette(warning);

    auto* form = new QFormLayout;
    form->addRow(QStringLiteral("&Profile"), profileRow);
    form->addRow(QString(), profileError_);
    form->addRow(QStringLiteral("P&orts"), portList_);
    form->addRow(QStringLiteral("&NODE IDs"), rangeRow);
    form->addRow(QStringLiteral("&Log file"), logRow);
    form->addRow(QStringLiteral("Op&erator"), operatorName_);
    form->addRow(QStringLiteral("St&ation"), station_);
    form->addRow(QStringLiteral("After each unit, &run"), onUnit_);
    form->addRow(QString(), passSound_);
    form->addRow(QString(), setupError_);
    // The labels' mnemonics lead to their fields.
    for (int row = 0; row < form->rowCount(); ++row) {
        // A row added with an empty label text may have no item in the label column, so the item
        // is tested before its widget is asked for.
        auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)
                                                ? form->itemAt(row, QFormLayout::LabelRole)->widget()
                                                : nullptr);
        if (!label)
            continue;
        // A field that is a row of widgets has a layout here and no widget of its own. Its first
        // widget then becomes the buddy: for the NODE IDs that is the first ID, for the profile
        // and the log the path field.
        QLayoutItem* field = form->itemAt(row, QFormLayout::FieldRole);
        QWidget* buddy = field->widget();
        if (!buddy && field->layout() && field->layout()->count() > 0)
            buddy = field->layout()->itemAt(0)->widget();
        label->setBuddy(buddy);
    }

    auto* columns = new QHBoxLayout(page);
    columns->addLayout(form, 3);
    columns->addWidget(profileValues_, 2, Qt::AlignTop);

    // The file is read when the field is left or Enter is pressed, not at each key, so half-typed
    // paths give no errors.
    connect(profilePath_, &QLineEdit::editingFinished, this, &ProductionWindow::loadProfile);
    connect(profileBrowse, &QPushButton::clicked, this, [this] {
        const QString path = QFileDialog::getOpenFileName(
            this, QStringLiteral("Profile"), QFileInfo(profilePath_->text()).absolutePath(),
            QStringLiteral("Profiles (*.json *.ini);;All files (*)"));
        // A cancelled dialog gives an empty path and changes nothing. Setting the text from code
        // does not emit editingFinished, so the profile has to be loaded explicitly.
        if (!path.isEmpty()) {
            profilePath_->setText(path);
            loadProfile();
        }
    });
    // Picking an existing log is a normal choice, since a batch can continue after the NODE IDs it
    // holds. The dialog therefore does not ask about overwriting.
    connect(logBrowse, &QPushButton::clicked, this, [this] {
        const QString path =
            QFileDialog::getSaveFileName(this, QStringLiteral("Production log"), logPath_->text(),
                                         QStringLiteral("Production logs (*.jsonl);;All files (*)"), nullptr,
                                         QFileDialog::DontConfirmOverwrite);
        if (!path.isEmpty())
            logPath_->setText(path);
    });
    // Comes last because it fills portList_ and needs that widget to exist.
    listPorts(options_.ports);
    return page;
}

// Creates the frame of the run page only. The header texts come from refreshHeader, the tiles from
// buildTiles, and the banner stays hidden until showBanner gets a text.
QWidget* ProductionWindow::buildRunPage() {
    auto* page = new QWidget;
    auto* header = new QFrame;
    header->setObjectName(QStringLiteral("Header"));
    header->setFrameShape(QFrame::StyledPanel);
    profileLine_ = new ElidedLabel(Qt::ElideRight);
    profileLine_->setObjectName(QStringLiteral("ProfileLine"));
    QFont bold = profileLine_->font();
    bold.setBold(true);
    profileLine_->setFont(bold);
    rangeLine_ = new ElidedLabel(Qt::ElideRight);
    rangeLine_->setObjectName(QStringLiteral("RangeLine"));
    rangeLine_->setFont(bold);
    // The middle is cut out of a long log path, so its beginning and the file name both stay
    // readable.
    logLine_ = new ElidedLabel(Qt::ElideMiddle);
    logLine_->setObjectName(QStringLiteral("LogLine"));
    peopleLine_ = new ElidedLabel(Qt::ElideRight);
    peopleLine_->setObjectName(QStringLiteral("PeopleLine"));
    auto* headerGrid = new QGridLayout(header);
    headerGrid->setContentsMargins(8, 4, 8, 4);
    headerGrid->setVerticalSpacing(2);
    headerGrid->addWidget(profileLine_, 0, 0);
    headerGrid->addWidget(rangeLine_, 0, 1);
    headerGrid->addWidget(logLine_, 1, 0);
    headerGrid->addWidget(peopleLine_, 1, 1);
    // The range and the people take the room their texts need; the profile and the log the rest.
    rangeLine_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    peopleLine_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    headerGrid->setColumnStretch(0, 1);
    headerGrid->setColumnStretch(1, 0);

    banner_ = new ElidedLabel(Qt::ElideRight);
    banner_->setObjectName(QStringLiteral("Banner"));
    banner_->setAutoFillBackground(true);
    // The banner takes its background from the colour the tiles use for the Remove look, with
    // black text on it.
    QPalette amber = banner_->palette();
    amber.setColor(QPalette::Window, lookColour(TileLook::Remove));
    amber.setColor(QPalette::WindowText, Qt::black);
    banner_->setPalette(amber);
    banner_->setMargin(4);
    banner_->hide();

    tileArea_ = new QWidget;
    tileArea_->setObjectName(QStringLiteral("Tiles"));
    tileGrid_ = new QGridLayout(tileArea_);
    tileGrid_->setContentsMargins(0, 0, 0, 0);
    tileGrid_->setSpacing(6);

    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    layout->addWidget(header);
    layout->addWidget(banner_);
    layout->addWidget(tileArea_, 1);
    return page;
}

// Rebuilds the list from the system's ports, the extra ones and the picked ones. picked decides
// which rows start ticked.
void ProductionWindow::listPorts(const QStringList& picked) {
    // Names and facts only: listing opens nothing. The facts come from the system's list and /dev/serial.
    const QList<serial::PortFacts> listed =
        environment_.systemPorts ? environment_.systemPorts() : QList<serial::PortFacts>();
    QStringList system;
    for (const serial::PortFacts& facts : listed)
        system << facts.name;
    // The picked names are merged in as well, so a port named by the options has its row and its
    // tick even when the system does not list it at the moment.
    const QStringList names = serial::sortPortNames(
        serial::mergePortNames(system, environment_.extraPorts + options_.extraPorts + picked));
    portList_->clear();
    for (const QString& name : names) {
        // The description is made from the name alone and supplies the nickname and the paths used
        // below; the facts come from the list fetched once above.
        const BatchPort port = describePort(name);
        const QString facts =
            environment_.portDescription ? environment_.portDescription(name, listed) : QString();
        QString text = name;
        const QString nickname = portNickname(port);
        if (!nickname.isEmpty())
            text += QStringLiteral("   ") + nickname;
        // The facts hold one item a line. Only the first line fits into the row; the tooltip shows
        // them all.
        if (!facts.isEmpty())
            text += QStringLiteral("   ") + facts.section(QLatin1Char('\n'), 0, 0);
        auto* item = new QListWidgetItem(text, portList_);
        item->setData(kNameRole, name);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        // Names are compared exactly, so a pick ticks the row that carries the same spelling.
        item->setCheckState(picked.contains(name) ? Qt::Checked : Qt::Unchecked);
        QStringList tip{port.path.isEmpty() ? name : port.path};
        if (!facts.isEmpty())
            tip << facts;
        if (!port.byPath.isEmpty())
            tip << port.byPath;
        // Whole entries are compared, so a path that repeats an earlier entry goes, while the
        // lines inside the facts are left alone.
        tip.removeDuplicates();
        item->setToolTip(tip.join(QLatin1Char('\n')));
    }
}

// Fills the read-only preview and the error below the path. It does not decide what gets written:
// planFromSetup reads the file again when the batch starts.
void ProductionWindow::loadProfile() {
    const QString path = profilePath_->text().trimmed();
    // Without settings every value falls back to a dash, so the figures of an earlier profile
    // never stay beside an empty path or an error.
    auto setValues = [this](const std::optional<core::ModuleParameters>& settings) {
        for (std::size_t i = 0; i < std::size(kFieldLabels); ++i) {
            auto* value = profileValues_->findChild<QLabel*>(
                QStringLiteral("ProfileValue_%1").arg(QLatin1String(core::kFieldNames[i])));
            if (!value)
                continue;
            if (!settings)
                value->setText(QStringLiteral("-"));
            else if (i + 1 == std::size(kFieldLabels))
                value->setText(QStringLiteral("each module its own, from the range"));
            else
                value->setText(core::displayText(*settings, QLatin1String(core::kFieldNames[i])));
        }
    };
    if (path.isEmpty()) {
        profileError_->clear();
        profileName_.clear();
        setValues(std::nullopt);
        return;
    }
    QString error;
    const std::optional<BatchProfile> profile = readBatchProfile(path, &error);
    if (!profile) {
        profileError_->setText(error);
        profileName_.clear();
        setValues(std::nullopt);
        return;
    }
    profileError_->clear();
    // A profile without a name goes by its file name less the last suffix: line.a.json becomes
    // line.a.
    profileName_ = profile->name.isEmpty() ? QFileInfo(path).completeBaseName() : profile->name;
    setValues(profile->params);
}

// Checks the fields from top to bottom and stops at the first that fails, leaving a message for
// the operator in *error, which must not be null. It changes no widget and leaves the log alone,
// so a refused start can simply be tried again.
std::optional<BatchPlan> ProductionWindow::planFromSetup(QString* error) {
    BatchPlan plan;
    plan.profilePath = profilePath_->text().trimmed();
    if (plan.profilePath.isEmpty()) {
        *error = QStringLiteral("Choose a profile: the parameters every module gets.");
        return std::nullopt;
    }
    // Reads the file afresh, so changes made to it since the preview count. On failure *error
    // first holds the reader's reason, which is then wrapped into the longer message.
    const std::optional<BatchProfile> profile = readBatchProfile(plan.profilePath, error);
    if (!profile) {
        *error = QStringLiteral("The profile cannot be used: %1").arg(*error);
        return std::nullopt;
    }
    plan.profile = *profile;

    QStringList picked;
    for (int i = 0; i < portList_->count(); ++i) {
        const QListWidgetItem* item = portList_->item(i);
        if (item->checkState() == Qt::Checked)
            picked << item->data(kNameRole).toString();
    }
    // No result means that two of the picked names lead to the same port; twice then holds the
    // name for the message. An empty selection passes this test and is caught by the next one.
    QString twice;
    std::optional<std::vector<BatchPort>> ports = batchPorts(picked, &twice);
    if (!ports) {
        *error =
            QStringLiteral("The port %1 is picked twice (under two names).").arg(describePort(twice).name);
        return std::nullopt;
    }
    plan.ports = std::move(*ports);
    if (plan.ports.empty()) {
        *error = QStringLiteral("Tick at least one port to program modules on.");
        return std::nullopt;
    }

    const QString startText = nodeIdStart_->text().trimmed();
    // The trimmed text is what gets parsed and also what the message quotes back.
    const std::optional<std::uint64_t> first = protocol::nodeIdFromTypedText(startText, QString(), nullptr);
    if (!first) {
        *error = QStringLiteral("The first NODE ID needs 1 to 12 hex digits from 000000000001 to "
                                "FFFFFFFFFFFE, not \"%1\".")
                     .arg(startText);
        return std::nullopt;
    }
    plan.first = *first;
    const QString countText = nodeIdCount_->text().trimmed();
    const QString endText = nodeIdEnd_->text().trimmed();
    // Exactly one of the two must be filled in. The comparison is true when both are empty and
    // also when both are filled, and either case is refused.
    if (countText.isEmpty() == endText.isEmpty()) {
        *error = QStringLiteral("Give either how many NODE IDs the range holds or its last NODE ID.");
        return std::nullopt;
    }
    if (!countText.isEmpty()) {
        // The count is turned into a last NODE ID, so the plan holds the range in one form
        // whichever field was used. Both ends belong to the range.
        const std::optional<std::uint64_t> last = rangeLastOfCount(*first, countText);
        if (!last) {
            *error = QStringLiteral("The count needs a number from 1 to %1 (the NODE IDs left after the "
                                    "first), not \"%2\".")
                         .arg(nodeIdsFrom(*first))
                         .arg(countText);
            return std::nullopt;
        }
        plan.last = *last;
    } else {
        const std::optional<std::uint64_t> end = protocol::nodeIdFromTypedText(endText, QString(), nullptr);
        // The last ID may equal the first, which makes a range of one NODE ID; a smaller one is
        // refused, as the unsigned subtraction in startBatch relies on last being no less than
        // first.
        if (!end || *end < *first) {
            *error = QStringLiteral("The last NODE ID needs 1 to 12 hex digits, at least the first and at "
                                    "most FFFFFFFFFFFE, not \"%1\".")
                         .arg(endText);
            return std::nullopt;
        }
        plan.last = *end;
    }
    plan.logPath = logPath_->text().trimmed();
    if (plan.logPath.isEmpty()) {
        *error = QStringLiteral("Name the production log file (it is created when missing).");
        return std::nullopt;
    }
    // The text is tested before trimming. Trimmed first, a field holding only spaces would look
    // empty, and an empty field is allowed.
    for (const auto& [edit, what] : {std::pair{operatorName_, "operator"}, std::pair{station_, "station"}})
        if (!edit->text().isEmpty() && isBlankName(edit->text())) {
            *error = QStringLiteral("The %1's name is blank: type a name, or leave the field empty.")
                         .arg(QLatin1String(what));
            return std::nullopt;
        }
    plan.operatorName = operatorName_->text().trimmed();
    plan.station = station_->text().trimmed();
    plan.onUnit = onUnit_->text().trimmed();
    plan.onUnitTimeout = options_.onUnitTimeout;
    // Carries the resume option of the program until a batch has really started; startBatch clears
    // it then, so later batches ask before they continue in a used range.
    plan.resume = resumeNext_;
    plan.tool = QStringLiteral("quorvix");
    plan.version = versionText();
    return plan;
}

// Replaces all tiles. Their order is that of the ports, and the engine's signals name a port by
// this index, so tiles_ must not be sorted or filtered afterwards.
void ProductionWindow::buildTiles(const std::vector<BatchPort>& ports) {
    // The old tiles are deleted at once and thereby leave the grid before the new ones take the
    // same cells.
    for (PortTile* tile : std::as_const(tiles_))
        delete tile;
    tiles_.clear();
    const int columns = columnsFor(static_cast<int>(ports.size()));
    // Division rounded up: five ports in three columns give (5 + 3 - 1) / 3 = 2 rows.
    const int rows = (static_cast<int>(ports.size()) + columns - 1) / columns;
    // All four possible columns are set, not just those in use, because a column left over from a
    // wider batch would otherwise keep its stretch and take up empty room.
    for (int c = 0; c < 4; ++c)
        tileGrid_->setColumnStretch(c, c < columns ? 1 : 0);
    for (int r = 0; r < 4; ++r)
        tileGrid_->setRowStretch(r, r < rows ? 1 : 0);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        auto* tile = new PortTile(ports[i], tileArea_);
        // Fills row by row: with three columns, index 4 lands in row 1, column 1, both counted
        // from 0.
        tileGrid_->addWidget(tile, static_cast<int>(i) / columns, static_cast<int>(i) % columns);
        tiles_ << tile;
    }
    // Tab goes through the tiles in reading order, after the header and before the footer's buttons.
    QWidget* previous = nullptr;
    for (PortTile* tile : std::as_const(tiles_)) {
        if (previous)
            setTabOrder(previous, tile);
        previous = tile;
    }
    if (previous)
        setTabOrder(previous, setupButton_);
}

// Returns true only when the engine has been started. Each refusal leaves running_ false and the
// setup unlocked, so the operator can correct the fields and press Start again.
bool ProductionWindow::startBatch() {
    // Once the window has been told to close after the batch, no new one may begin, or the close
    // would never come.
    if (running_ || closeWhenDone_)
        return false;
    QString error;
    std::optional<BatchPlan> plan = planFromSetup(&error);
    if (!plan) {
        showSetupError(error);
        pages_->setCurrentIndex(0);
        // With the start option set, the reason also goes to stderr, for whoever launched the
        // program from a terminal.
        if (options_.start)
            std::fprintf(stderr, "quorvix: the production batch cannot start: %s\n", qPrintable(error));
        return false;
    }
    showSetupError({});
    // The tiles are built before any port is opened, so that a port that refuses has a tile on
    // which to say so.
    buildTiles(plan->ports);
    banner_->hide();
    notStarted_ = false;
    openFindings_.clear();
    // The header shows what is about to run, also when it is refused.
    plan_ = *plan;
    // Both ends count: 10 to 1F in hex is 0x1F - 0x10 + 1 = 16 IDs. This is the whole range; the
    // figure is set again below once the session knows where it starts.
    idsLeft_ = plan->last - plan->first + 1;
    refreshHeader();
    pages_->setCurrentIndex(1);
    RememberingBackend& backend = *backend_;
    // The batch that ran before has released its ports when it ended; its session goes now (or once its
    // hooks are done), before the new one opens the same ports.
    if (session_) {
        // Moving the session out leaves session_ empty, so the reset that follows destroys only a
        // session whose hook is idle. A busy one waits in retired_ until settleIfIdle removes it.
        if (session_->hook() && session_->hook()->busy())
            retired_.push_back(std::move(session_));
        session_.reset();
    }

    std::unique_ptr<BatchSession> session;
    // Runs twice at most. Only a plan without resume can reach the question, and the one way back
    // to the top sets resume first.
    for (;;) {
        LedgerOpening opening = openFileLedger(*plan);
        // Must be read before the ledger is moved into the session on the next line. It is read
        // even when the opening was refused, so the banner can show the findings then too.
        const Findings found = findingsOf(*opening.ledger);
        session = std::make_unique<BatchSession>(*plan, std::move(opening.ledger), backend);
        std::optional<int> refused = opening.refused;
        // A refusal by the ledger stands, and the session is then not opened at all, so no port is
        // touched for a log that cannot be used.
        error = opening.error;
        if (!refused)
            refused = session->open(&error);
        QStringList findings;
        // A second pass reads the log again, so what the first pass collected is dropped, or each
        // finding would be held twice.
        openFindings_.clear();
        for (const TornLine& torn : found.torn)
            findings << QStringLiteral("line %1 of the log is not a whole record (a write cut short); the "
                                       "NODE IDs it names count as used")
                            .arg(torn.line);
        for (const OpenUnit& open : found.openUnits) {
            findings << QStringLiteral("check the module written on %1 at %2: NODE ID %3 was about to be "
                                       "written and no result was recorded; that ID is not given again")
                            .arg(open.port, open.time, protocol::nodeIdText(open.nodeId));
            openFindings_.push_back({open.nodeId, findings.back()});
        }
        if (refused && *refused == kExitUsage && !plan->resume) {
            // The log already holds NODE IDs of the range: going on after them is the operator's call.
            const bool resume = environment_.feedback->question(
                QStringLiteral("The log %1 already holds NODE IDs of the range %2 to %3.\n\nContinue after "
                               "the highest NODE ID it holds there?")
                    .arg(QDir::toNativeSeparators(plan->logPath), protocol::nodeIdText(plan->first),
                         protocol::nodeIdText(plan->last)),
                QLatin1String(kApplicationTitle));
            if (resume) {
                // Set only in this local plan. The ledger and the session are both made anew with
                // it, and if that attempt is refused, the next press of Start asks again.
                plan->resume = true;
                continue;
            }
            showBanner(QStringLiteral("Not started: %1").arg(error));
            statusLine_->setFullText(QStringLiteral("Not started."));
            notStarted();
            return false;
        }
        if (refused) {
            // The back end knows names and the tiles know positions, so each refused name is
            // looked up among the plan's ports to find its tile.
            for (const QString& name : backend.refused()) {
                for (std::size_t i = 0; i < plan->ports.size(); ++i) {
                    if (plan->ports[i].name != name)
                        continue;
                    QString why =
                        environment_.openFailureReason ? environment_.openFailureReason(name) : QString();
                    // The diagnosis may have several lines; this joins them with single spaces. An
                    // unset function or a text of blanks ends up empty and gives way to the
                    // general wording.
                    why = why.simplified();
                    tiles_[static_cast<int>(i)]->portUnavailable(
                        why.isEmpty() ? QStringLiteral("it cannot be opened (missing, held by another "
                                                       "program, or no permission)")
                                      : why);
                }
            }
            // The reason for the refusal goes in front, as the label cuts off the end of a text
            // that is too long.
            findings.prepend(QStringLiteral("Not started: %1").arg(error));
            showBanner(findings.join(QStringLiteral("; ")));
            statusLine_->setFullText(QStringLiteral("Not started: %1").arg(exitName(*refused)));
            notStarted();
            if (options_.start)
                std::fprintf(stderr, "quorvix: the production batch cannot start: %s\n", qPrintable(error));
            return false;
        }
        if (!findings.isEmpty())
            showBanner(findings.join(QStringLiteral("; ")));
        bannerLines_ = findings;
        break;
    }

    // Nothing below can refuse any more. The plan is stored again because the question may have
    // switched resume on.
    session_ = std::move(session);
    plan_ = *plan;
    resumeNext_ = false;
    // When resuming, the IDs before the starting point are gone: for a range ending at 1F with the
    // start at 14, in hex, 0x1F - 0x14 + 1 = 12 are left.
    idsLeft_ = plan_->last - session_->startedFrom() + 1;
    // Has to come before session_->start(), or signals the engine sends while starting would reach
    // no tile.
    connectSession();
    running_ = true;
    stopping_ = false;
    lockSetup(true);
    // A former batch leaves its duration here; the new one counts from zero.
    elapsedBefore_ = 0;
    elapsed_.start();
    clock_.start();
    refreshHeader();
    refreshTotals();
    statusLine_->setFullText(QStringLiteral("Running: plug modules in."));
    session_->start();
    emit batchStarted();
    return true;
}

// Ties one session to the window and is called once for each, since a second call would handle
// every signal twice. The connections end by themselves when the engine and the hook are destroyed
// with their session.
void ProductionWindow::connectSession() {
    BatchEngine& engine = session_->engine();
    connect(&engine, &BatchEngine::portStateChanged, this, [this](int port, PortState state) {
        if (port >= 0 && port < tiles_.size())
            tiles_[port]->portStateChanged(state);
    });
    // An ID counts as taken from the moment its unit starts. unitDone gives it back if the engine
    // releases it, so the header may go down and up again.
    connect(&engine, &BatchEngine::unitStarted, this, [this](int port, std::uint64_t nodeId) {
        if (port >= 0 && port < tiles_.size())
            tiles_[port]->unitStarted(nodeId);
        if (idsLeft_ > 0)
            --idsLeft_;
        refreshHeader();
    });
    connect(&engine, &BatchEngine::unitDone, this, &ProductionWindow::unitDone);
    connect(&engine, &BatchEngine::moduleRecognised, this, [this](int port, std::uint64_t) {
        if (port >= 0 && port < tiles_.size())
            tiles_[port]->moduleRecognised();
    });
    connect(&engine, &BatchEngine::portLost, this, [this](int port, const QString& why) {
        // The engine's own port list is asked, as it holds the names and paths that belong to this
        // index. at() throws on an index outside it.
        const BatchPort& lost = session_->engine().ports().at(static_cast<std::size_t>(port));
        const QString nickname = portNickname(lost);
        const QString named =
            nickname.isEmpty() ? lost.name : QStringLiteral("%1 (%2)").arg(lost.name, nickname);
        // A by-path or by-id name is what lets a returning device be recognised. The answer only
        // chooses the advice printed below; the reopening is the engine's work.
        const bool returns = !lost.byPath.isEmpty() || !lost.byId.isEmpty();
        std::fprintf(stderr, "quorvix: port lost: %s: %s; %s\n", qPrintable(named), qPrintable(why),
                     returns ? "it is opened again when the device comes back"
                             : "it has no by-id or by-path name, so it is not opened again: stop the batch "
                               "and start it with a port that works");
        if (port >= 0 && port < tiles_.size())
            tiles_[port]->portLost(why);
        environment_.feedback->beep(Beep::Error);
        environment_.feedback->notify(QStringLiteral("%1: port lost").arg(shortPortName(lost.name)), why);
        QApplication::alert(this);
    });
    // Written to stderr to match the line that reported the loss; the tile is not touched here.
    connect(&engine, &BatchEngine::portBack, this, [this](int port) {
        const BatchPort& back = session_->engine().ports().at(static_cast<std::size_t>(port));
        std::fprintf(stderr, "quorvix: port back: %s (%s) was opened again\n", qPrintable(back.name),
                     qPrintable(portNickname(back)));
    });
    connect(&engine, &BatchEngine::logFailed, this, [this](const QString& why) {
        // The log serves all ports, so its loss is shown on every tile and not just on the one
        // that was writing.
        for (PortTile* tile : std::as_const(tiles_))
            tile->ledgerUnreachable(why);
        // With no findings left, a unit that ends after this has no banner line to clear, and
        // unitDone does not replace the message.
        openFindings_.clear(); // this message stays
        showBanner(QStringLiteral("The log cannot be written: %1. The batch stops; no further module is "
                                  "written.")
                       .arg(why));
        environment_.feedback->beep(Beep::Error);
        environment_.feedback->notify(QStringLiteral("Production log unreachable"), why);
        QApplication::alert(this);
    });
    connect(&engine, &BatchEngine::finished, this, &ProductionWindow::finished);
    // There may be no hook, so it is tested first. Its reports arrive apart from unitDone and may
    // follow after the batch has ended.
    if (UnitHook* hook = session_->hook()) {
        connect(hook, &UnitHook::hookDone, this, [this](const HookReport& report) {
            if (report.port >= 0 && report.port < tiles_.size())
                tiles_[report.port]->hookDone(report);
        });
    }
}

// Handles the end of one unit, good or bad: the tile first, then the counts, then the sound and
// the message. It may run while the batch is stopping, since units in progress still finish.
void ProductionWindow::unitDone(const UnitReport& report) {
    if (report.port >= 0 && report.port < tiles_.size())
        tiles_[report.port]->unitDone(report);
    // A module the banner asked to check has now been read and recorded: that line goes.
    if (report.nodeId != 0 && report.record.contains(QStringLiteral("start_seq"))) {
        const auto resolved = std::remove_if(openFindings_.begin(), openFindings_.end(),
                                             [&](const OpenFinding& f) { return f.nodeId == report.nodeId; });
        if (resolved != openFindings_.end()) {
            QStringList& rest = bannerLines_;
            for (auto it = resolved; it != openFindings_.end(); ++it)
                rest.removeAll(it->text);
            openFindings_.erase(resolved, openFindings_.end());
            showBanner(rest.join(QStringLiteral("; ")));
        }
    }
    // Undoes the step made at the unit's start: with 16 left, starting shows 15, and a released ID
    // makes it 16 again.
    if (report.released)
        ++idsLeft_;
    refreshHeader();
    refreshTotals();
    // Every result other than Ok takes this path, with the error sound, a notification and the
    // task bar alert, whatever the pass sound setting says.
    if (report.result != UnitResult::Ok) {
        const BatchPort& port = session_->engine().ports().at(static_cast<std::size_t>(report.port));
        // The word comes from the record, so the message names the result just as the log does. It
        // also stands in for an empty detail.
        const QString result = report.record.value(QStringLiteral("result")).toString();
        environment_.feedback->beep(Beep::Error);
        environment_.feedback->notify(
            QStringLiteral("%1: module failed (%2)").arg(shortPortName(port.name), result),
            QStringLiteral("NODE ID %1: %2. Remove the module.")
                .arg(protocol::nodeIdText(report.nodeId), report.detail.isEmpty() ? result : report.detail));
        // The task bar shows it; the focus stays where the operator has it.
        QApplication::alert(this);
    } else if (passSound_->isChecked()) {
        environment_.feedback->beep(Beep::Warning);
    }
}

// Puts the window back into its idle state. session_ is kept on purpose, because refreshTotals
// still reads the final counts from it until the next start.
void ProductionWindow::finished(int exitCode, const QString& reason) {
    running_ = false;
    stopping_ = false;
    // The duration is saved before the timer is made invalid; refreshTotals shows the saved value
    // from then on, so the final time stands still.
    elapsedBefore_ = elapsed_.elapsed();
    elapsed_.invalidate();
    clock_.stop();
    lockSetup(false);
    refreshTotals();
    QString why = reason;
    // An interrupted batch that gives no reason of its own gets this text on the status line. The
    // signal below still carries the original reason.
    if (why.isEmpty() && (exitCode == kExitInterrupted || exitCode == kExitTerminated))
        why = QStringLiteral("stopped; the units in progress were finished and recorded");
    statusLine_->setFullText(why.isEmpty()
                                 ? QStringLiteral("Batch ended (%1).").arg(exitName(exitCode))
                                 : QStringLiteral("Batch ended (%1): %2").arg(exitName(exitCode), why));
    // Tells that the last unit is done, not that everything is: hooks may still be running, and
    // batchSettled follows when the session's own hook is idle.
    emit batchFinished(exitCode, reason);
    if (UnitHook* hook = session_ ? session_->hook() : nullptr; hook && hook->busy()) {
        // The window waits for the hook's idle signal. The unique connection keeps settleIfIdle
        // from being called twice for one signal.
        connect(hook, &UnitHook::idle, this, &ProductionWindow::settleIfIdle, Qt::UniqueConnection);
        return;
    }
    settleIfIdle();
}

// Called when a batch ends, when a hook falls idle and when the session is to end, and decides
// each time whether anything is still pending. batchSettled can therefore come more than once.
void ProductionWindow::settleIfIdle() {
    // Retired sessions go once their hooks are done, after the hook's signal that brought us here.
    QTimer::singleShot(0, this, [this] {
        // Runs from the event loop, since destroying a session here directly could delete the hook
        // whose signal is still being delivered. erase returns the next element, so the iterator
        // is advanced only when nothing was removed.
        for (auto it = retired_.begin(); it != retired_.end();) {
            if (!(*it)->hook() || !(*it)->hook()->busy())
                it = retired_.erase(it);
            else
                ++it;
        }
    });
    // The idle signal may belong to a retired session while a new batch runs, and that must not
    // count as settled. If the current hook is still busy, its own idle signal leads back here.
    if (running_ || (session_ && session_->hook() && session_->hook()->busy()))
        return;
    emit batchSettled();
    // The close is deferred for the same reason, and also lets the receivers of batchSettled
    // finish first. By then nothing is running, so closeEvent accepts it.
    if (closeWhenDone_)
        QTimer::singleShot(0, this, [this] {
            retired_.clear();
            close();
        });
}

// Only asks the engine to stop; the batch is over when finished arrives. Further calls do nothing,
// so the button and endSession may both ask.
void ProductionWindow::stopBatch() {
    if (!running_ || stopping_)
        return;
    // Set before the engine is called: should it finish within stop(), finished clears the flag,
    // and setting it afterwards would leave it stuck on.
    stopping_ = true;
    stopButton_->setEnabled(false);
    statusLine_->setFullText(QStringLiteral("Stopping: the units in progress finish."));
    session_->engine().stop(kExitInterrupted);
}

// Ends the batch if there is one and then closes the window. The wish to close is not taken back
// afterwards, and startBatch refuses from here on.
void ProductionWindow::endSession() {
    closeWhenDone_ = true;
    if (running_) {
        stopBatch();
        return;
    }
    settleIfIdle();
}

// Closing while work is pending becomes a request: the event is refused, and settleIfIdle closes
// the window later, which brings a second event that is accepted.
void ProductionWindow::closeEvent(QCloseEvent* event) {
    // After a batch the hook of its last units may still be at work, so running_ alone does not
    // tell whether the window can go.
    const bool hooksBusy = session_ && session_->hook() && session_->hook()->busy();
    if (running_ || hooksBusy) {
        // The units in progress finish and are recorded; the window closes after them.
        event->ignore();
        endSession();
        return;
    }
    event->accept();
}

// The Stop button is the reverse of the others, so either a batch can be set up or it can be
// stopped. The log folder button works in both states.
void ProductionWindow::lockSetup(bool locked) {
    setupPage_->setEnabled(!locked);
    setupButton_->setEnabled(!locked);
    startButton_->setEnabled(!locked);
    stopButton_->setEnabled(locked);
}

// An empty text clears the message, which startBatch uses once the plan is valid.
void ProductionWindow::showSetupError(const QString& text) {
    setupError_->setText(text);
}

// Marks a start that failed after the tiles were built. The flag must be set before refreshHeader,
// which then writes "not started" in place of the number of IDs left; the next valid plan clears
// it.
void ProductionWindow::notStarted() {
    notStarted_ = true;
    for (PortTile* tile : std::as_const(tiles_))
        tile->batchNotStarted();
    refreshHeader();
}

// An empty text hides the banner, and the tiles get its room.
void ProductionWindow::showBanner(const QString& text) {
    banner_->setFullText(text);
    banner_->setVisible(!text.isEmpty());
}

// Draws from plan_, not from the setup fields, so the header keeps describing the batch that was
// started even when the fields are edited afterwards. Before the first valid plan there is nothing
// to show.
void ProductionWindow::refreshHeader() {
    if (!plan_)
        return;
    // The six values every module gets, each with a word that says which it is.
    static const char* const kShortLabels[] = {"", "air ", "power ", "UART ", "", "NET ID "};
    // The short labels follow the order of core::kFieldNames and leave out the NODE ID, which
    // differs for each module. An empty label marks a value shown without a word in front.
    QStringList values;
    for (std::size_t i = 0; i < std::size(kShortLabels); ++i)
        values << QLatin1String(kShortLabels[i]) +
                      core::displayText(plan_->profile.params, QLatin1String(core::kFieldNames[i]));
    const QString name = plan_->profile.name.isEmpty() ? QFileInfo(plan_->profilePath).completeBaseName()
                                                       : plan_->profile.name;
    profileLine_->setFullText(QStringLiteral("%1: %2").arg(name, values.join(QStringLiteral(" · "))));
    rangeLine_->setFullText(
        QStringLiteral("NODE IDs %1 to %2 · %3")
            .arg(protocol::nodeIdText(plan_->first), protocol::nodeIdText(plan_->last),
                 notStarted_ ? QStringLiteral("not started") : QStringLiteral("%1 left").arg(idsLeft_)));
    logLine_->setFullText(QStringLiteral("Log %1").arg(QDir::toNativeSeparators(plan_->logPath)));
    peopleLine_->setFullText(
        QStringLiteral("Operator %1 · Station %2")
            .arg(plan_->operatorName.isEmpty() ? QStringLiteral("-") : nameText(plan_->operatorName),
                 plan_->station.isEmpty() ? QStringLiteral("-") : nameText(plan_->station)));
}

// Works before, during and after a batch: without a session all counts are zero, and after the end
// the kept session still gives the last ones.
void ProductionWindow::refreshTotals() {
    BatchCounts counts;
    if (session_)
        counts = session_->engine().counts();
    // Only passed and failed modules are units. Those already programmed are listed apart and
    // change neither the yield nor the rate.
    const int units = counts.passed + counts.failed;
    // The timer is valid only while a batch runs; otherwise the duration saved by finished is
    // shown.
    const qint64 ms = elapsed_.isValid() ? elapsed_.elapsed() : elapsedBefore_;
    // With no units there is no yield, and the dash avoids dividing by zero. 19 passed and 1
    // failed give 100.0 * 19 / 20, shown as 95.0 %.
    const QString yield = units == 0 ? QStringLiteral("-")
                                     : QStringLiteral("%1 %").arg(100.0 * counts.passed / units, 0, 'f', 1);
    // Units per hour mean something once the batch has run a minute.
    const QString rate = ms < 60'000 ? QStringLiteral("-")
                                     : QString::number(static_cast<double>(units) * 3'600'000.0 / ms, 'f', 0);
    const QString already = counts.alreadyProgrammed == 0
                                ? QString()
                                : QStringLiteral("   Already programmed %1").arg(counts.alreadyProgrammed);
    // The four texts go in with a single arg call, so a per cent sign inside one of them, such as
    // the yield's, is not taken for a placeholder.
    totalsLine_->setFullText(QStringLiteral("Passed %1   Failed %2%3   Yield %4   %5 units/h   Elapsed %6")
                                 .arg(counts.passed)
                                 .arg(counts.failed)
                                 .arg(already, yield, rate, hms(ms)));
}

// After a start was tried, the folder is that of the plan's log, even if the field has been
// changed since; before that the typed path counts.
void ProductionWindow::openLogFolder() {
    const QString path = plan_ ? plan_->logPath : logPath_->text().trimmed();
    // Can only be true while there is no plan yet, because planFromSetup refuses an empty log
    // path.
    if (path.isEmpty()) {
        showSetupError(QStringLiteral("Name the production log file first."));
        return;
    }
    // Opens the folder and not the file, so it works before the log has been created, as long as
    // the folder exists. A relative path is taken from the current directory.
    QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

} // namespace quorvix::app
